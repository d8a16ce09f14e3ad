// The app's one event socket (/ws/events), open while someone is signed in: the
// person's new notifications, and the live changes of the boards the pages show.
//
// The signed-in layout starts and stops it. A page that shows a board watches its
// project: the first watcher subscribes, the last one to leave unsubscribes. After
// every connection that opens (the first, and each one after a drop) the socket
// subscribes to every project watched, and each admission tells the watchers to
// catch up (lib/live/boardFeed). A subscription the server could not check is
// asked for again after a wait; one refused, or ended because the person's access
// to the project ended, is over for its watchers.

import { liveAddress } from '$api/live';
import { retryDelay } from './backoff';
import { readEventsFrame, type BoardEvent, type EventsFrame, type EventsRequest, type Notification } from './events';
import { LiveSocket, type LiveState } from './socket.svelte';

/** Why a subscription is over: refused, or ended by the server. */
export type FeedEnd = 'denied' | 'access_revoked' | 'project_deleted';

/** What a watcher of a project hears. */
export interface ProjectWatcher {
	/** The subscription is admitted; seq is the number of the project's last event. */
	subscribed(seq: number): void;
	event(e: BoardEvent): void;
	/** The connection dropped: no events come until the next admission. */
	lost(): void;
	/** The subscription is over; no more events come. */
	ended(why: FeedEnd): void;
}

const STOPPED: LiveState = { kind: 'ended', why: 'stopped' };

class LiveEvents {
	#socket = $state.raw<LiveSocket<EventsFrame, EventsRequest> | null>(null);
	#projects = new Map<string, Set<ProjectWatcher>>();
	#retries = new Map<string, { attempt: number; timer?: ReturnType<typeof setTimeout> }>();
	#notified = new Set<(n: Notification) => void>();
	#reopened = new Set<() => void>();

	/** How the connection stands. */
	get state(): LiveState {
		return this.#socket?.state ?? STOPPED;
	}

	start() {
		if (this.#socket) return;
		const socket = new LiveSocket<EventsFrame, EventsRequest>({
			address: liveAddress('/ws/events', ''),
			read: readEventsFrame,
			onFrame: (f) => this.#frame(f),
			onOpen: (again) => {
				for (const id of this.#projects.keys()) this.#subscribe(id);
				if (again) for (const fn of this.#reopened) fn();
			},
			onDrop: () => this.#dropped()
		});
		this.#socket = socket;
		socket.start();
	}

	stop() {
		this.#socket?.stop();
		this.#socket = null;
		this.#dropped();
	}

	/** While the tab is open and nothing else happens: try at once. */
	retryNow() {
		this.#socket?.retryNow();
	}

	/** Hears the events of the project until the function given back is called. */
	watch(projectId: string, watcher: ProjectWatcher): () => void {
		let watchers = this.#projects.get(projectId);
		if (!watchers) this.#projects.set(projectId, (watchers = new Set()));
		watchers.add(watcher);
		// A second watcher too needs an admission, for its number to start from.
		this.#subscribe(projectId);
		const mine = watchers;
		return () => {
			mine.delete(watcher);
			if (mine.size > 0 || this.#projects.get(projectId) !== mine) return;
			this.#projects.delete(projectId);
			this.#forget(projectId);
			this.#socket?.send({ type: 'unsubscribe', project_id: projectId });
		};
	}

	/** Calls fn with each notification made for the person; gives back the way to stop. */
	onNotification(fn: (n: Notification) => void): () => void {
		this.#notified.add(fn);
		return () => this.#notified.delete(fn);
	}

	/** Calls fn after each connection that opens again after a drop, when what came meanwhile is missed. */
	onReopen(fn: () => void): () => void {
		this.#reopened.add(fn);
		return () => this.#reopened.delete(fn);
	}

	#subscribe(projectId: string) {
		// Not connected: the next connection that opens subscribes.
		this.#socket?.send({ type: 'subscribe', project_id: projectId });
	}

	#frame(f: EventsFrame) {
		switch (f.type) {
			case 'notification.created':
				for (const fn of this.#notified) fn(f.data);
				return;
			case 'subscribed':
				this.#forget(f.project_id);
				for (const w of this.#watchers(f.project_id)) w.subscribed(f.seq);
				return;
			case 'unsubscribed':
				// (The answer to this client's own unsubscribe: nobody watches any more,
				// or someone watches again and has subscribed anew.)
				if (f.reason !== 'requested') this.#end(f.project_id, f.reason);
				return;
			case 'error':
				if (f.message === 'Failed to check access') this.#retry(f.project_id);
				else this.#end(f.project_id, 'denied');
				return;
			default:
				for (const w of this.#watchers(f.project_id)) w.event(f);
		}
	}

	#watchers(projectId: string): ProjectWatcher[] {
		return [...(this.#projects.get(projectId) ?? [])];
	}

	#end(projectId: string, why: FeedEnd) {
		const watchers = this.#watchers(projectId);
		this.#projects.delete(projectId);
		this.#forget(projectId);
		for (const w of watchers) w.ended(why);
	}

	// The server could not check the access: ask again after a wait that grows.
	#retry(projectId: string) {
		if (!this.#projects.has(projectId)) return;
		const retry = this.#retries.get(projectId) ?? { attempt: 0 };
		clearTimeout(retry.timer);
		retry.timer = setTimeout(() => {
			if (this.#projects.has(projectId)) this.#subscribe(projectId);
		}, retryDelay(retry.attempt++));
		this.#retries.set(projectId, retry);
	}

	#forget(projectId: string) {
		clearTimeout(this.#retries.get(projectId)?.timer);
		this.#retries.delete(projectId);
	}

	#dropped() {
		for (const id of [...this.#retries.keys()]) this.#forget(id);
		for (const watchers of this.#projects.values()) for (const w of watchers) w.lost();
	}
}

export const liveEvents = new LiveEvents();
