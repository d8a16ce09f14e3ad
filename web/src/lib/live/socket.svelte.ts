// One live socket of the server (a team's chat, a project's whiteboard, ...) that
// stays connected by itself.
//
// The socket signs in with the session's access token in its address, checked
// once when it opens; every new connection therefore asks for its address again,
// and so carries a token that is fresh. After a drop it waits (lib/live/backoff)
// and tries again, sooner when the browser says the network is back. It stops
// trying for good when there is no point:
//   - the server closed it with 1008: the person's access ended (removed from the
//     team, the project deleted); the page says why;
//   - the server refused the sign-in as "unauthorized" even with a token renewed
//     right before: the person has no access to this room;
//   - nobody is signed in any more.
// A refusal because the server could not check the access ("Failed to check
// access") is a passing trouble and is tried again like a drop.
//
// What the page hears: every usable frame (read checks and types it; refusals
// never reach it), onOpen on each connection that opens (again = true after a
// drop, when the page fetches what it missed), onDrop when an open connection is
// lost (also when it ends for good), and `state`, reactive, for showing how things stand.
//
// A refused sign-in is answered after the handshake: the server sends its refusal
// frame and ends the connection. A socket whose server greets every connection it
// lets in (`greeted`) therefore counts as open only from that greeting on.

import { BACKOFF, retryDelay, type Backoff } from './backoff';
import { readObject, refusalOf, type Refusal } from './frames';

/** The close code of a connection whose access has ended. */
export const POLICY_VIOLATION = 1008;

/** How long a connection stays up before its next drop starts the waits over. */
const STEADY_MS = 5000;

export type EndReason = 'access-ended' | 'refused' | 'signed-out' | 'stopped';

export type LiveState =
	| { kind: 'connecting'; attempt: number }
	| { kind: 'open' }
	/** Dropped; the next try is at `at` (client milliseconds). */
	| { kind: 'waiting'; attempt: number; at: number }
	| { kind: 'ended'; why: EndReason };

export interface LiveOptions<In> {
	/**
	 * The socket's address, with the session's access token; with renew, after the
	 * tokens were traded for new ones (the server refused the last one). null when
	 * nobody is signed in. Throws when it cannot be had now (the server does not
	 * answer): it is asked again at the next try.
	 */
	address: (renew: boolean) => Promise<string | null>;
	/** The typed frame, or null for one the page has no use for. */
	read: (frame: Record<string, unknown>) => In | null;
	onFrame: (frame: In) => void;
	onOpen?: (again: boolean) => void;
	onDrop?: () => void;
	/**
	 * The server greets a connection that is in its room with a frame (the chat's
	 * presence, the whiteboard's join): the connection then counts as open from that
	 * frame on, so that one whose sign-in is about to be refused never shows as open.
	 * Without, it is open as soon as the handshake is done.
	 */
	greeted?: boolean;
	backoff?: Backoff;
}

export class LiveSocket<In, Out = unknown> {
	state = $state<LiveState>({ kind: 'connecting', attempt: 0 });

	readonly #opts: LiveOptions<In>;
	#ws: WebSocket | null = null;
	/** Bumped by each connection, so that the events of an older one are ignored. */
	#generation = 0;
	#attempt = 0;
	#timer: ReturnType<typeof setTimeout> | undefined;
	#steady: ReturnType<typeof setTimeout> | undefined;
	/** What the server said before it closed a refused sign-in. */
	#refused: Refusal | null = null;
	/** The next connection trades the tokens first; the current one did. */
	#renew = false;
	#renewed = false;
	#everOpened = false;
	#running = false;

	constructor(opts: LiveOptions<In>) {
		this.#opts = opts;
	}

	/** Connects, and keeps connecting until stop(). */
	start(): void {
		if (this.#running) return;
		this.#running = true;
		window.addEventListener('online', this.#wake);
		document.addEventListener('visibilitychange', this.#wake);
		void this.#connect();
	}

	/** Closes the connection and tries no more. */
	stop(): void {
		this.#finish({ kind: 'ended', why: 'stopped' });
	}

	/** Sends one frame; false when no connection is open (nothing was sent). */
	send(frame: Out): boolean {
		const ws = this.#ws;
		if (!ws || ws.readyState !== WebSocket.OPEN || this.state.kind !== 'open') return false;
		ws.send(JSON.stringify(frame));
		return true;
	}

	/** While waiting after a drop: tries at once. */
	retryNow(): void {
		if (this.state.kind !== 'waiting') return;
		clearTimeout(this.#timer);
		void this.#connect();
	}

	#wake = () => {
		if (document.visibilityState === 'visible' && navigator.onLine) this.retryNow();
	};

	async #connect(): Promise<void> {
		const generation = ++this.#generation;
		this.state = { kind: 'connecting', attempt: this.#attempt };
		const renew = this.#renew;
		let url: string | null;
		try {
			url = await this.#opts.address(renew);
		} catch {
			if (generation === this.#generation && this.#running) this.#retry();
			return;
		}
		if (generation !== this.#generation || !this.#running) return;
		if (url === null) return this.#finish({ kind: 'ended', why: 'signed-out' });

		let ws: WebSocket;
		try {
			ws = new WebSocket(url);
		} catch {
			return this.#retry();
		}
		this.#ws = ws;
		this.#refused = null;
		this.#renewed = renew;
		const current = () => generation === this.#generation && this.#running;

		ws.onopen = () => {
			if (!current()) return;
			this.#steady = setTimeout(() => this.#settled(), STEADY_MS);
			if (!this.#opts.greeted) this.#opened();
		};
		ws.onmessage = (e: MessageEvent) => {
			if (!current()) return;
			const obj = readObject(e.data);
			if (!obj) return;
			const refusal = refusalOf(obj);
			if (refusal) {
				this.#refused = refusal;
				return;
			}
			this.#settled();
			if (this.state.kind !== 'open') this.#opened();
			const frame = this.#opts.read(obj);
			if (frame !== null) this.#opts.onFrame(frame);
		};
		ws.onclose = (e: CloseEvent) => {
			if (!current()) return;
			this.#ws = null;
			clearTimeout(this.#steady);
			const wasOpen = this.state.kind === 'open';
			if (e.code === POLICY_VIOLATION) {
				this.#finish({ kind: 'ended', why: 'access-ended' });
				this.#opts.onDrop?.();
				return;
			}
			if (this.#refused === 'unauthorized') {
				// Perhaps only the token had run out: once with a renewed one.
				if (this.#renewed) return this.#finish({ kind: 'ended', why: 'refused' });
				this.#renew = true;
				return void this.#connect();
			}
			if (wasOpen && this.#refused === null) this.#opts.onDrop?.();
			this.#retry();
		};
	}

	#opened() {
		this.state = { kind: 'open' };
		const again = this.#everOpened;
		this.#everOpened = true;
		this.#opts.onOpen?.(again);
	}

	/** The connection is in its room: the next drop starts the waits over. */
	#settled() {
		clearTimeout(this.#steady);
		this.#attempt = 0;
		this.#renew = false;
	}

	#retry() {
		const delay = retryDelay(this.#attempt, Math.random(), this.#opts.backoff ?? BACKOFF);
		this.state = { kind: 'waiting', attempt: this.#attempt, at: Date.now() + delay };
		this.#attempt++;
		this.#timer = setTimeout(() => void this.#connect(), delay);
	}

	#finish(state: LiveState) {
		this.#running = false;
		this.#generation++;
		clearTimeout(this.#timer);
		clearTimeout(this.#steady);
		window.removeEventListener('online', this.#wake);
		document.removeEventListener('visibilitychange', this.#wake);
		const ws = this.#ws;
		this.#ws = null;
		if (ws && ws.readyState <= WebSocket.OPEN) ws.close(1000);
		this.state = state;
	}
}
