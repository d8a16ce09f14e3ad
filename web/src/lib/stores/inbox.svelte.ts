// The unread notifications of the signed-in person, whose count the header shows
// beside "Inbox". The signed-in layout starts it: it asks the server at once, then
// every minute while the tab is shown, and again whenever the window gets the
// focus or the tab shows again. A notification that arrives another way (a live
// event) is handed to apply(); the inbox page tells it what it marked or deleted,
// and hears through onArrival() of what came in meanwhile.

import { listUnread, type Notification } from '$api/notifications';

export const POLL_MS = 60_000;

type Listener = (n: Notification) => void;

class Inbox {
	/** The number of unread notifications. */
	unread = $state(0);

	#ids = new Set<string>();
	#listeners = new Set<Listener>();
	#timer: ReturnType<typeof setInterval> | undefined;
	#running = false;
	// Answers that come back out of order: only the latest request counts.
	#asked = 0;

	#count() {
		this.unread = this.#ids.size;
	}

	#onShow = () => {
		if (document.visibilityState === 'visible') void this.refresh();
	};

	#onFocus = () => void this.refresh();

	/** Starts keeping the count; stop() ends it (on sign-out the layout goes). */
	start() {
		if (this.#running) return;
		this.#running = true;
		void this.refresh();
		this.#timer = setInterval(() => {
			if (document.visibilityState === 'visible') void this.refresh();
		}, POLL_MS);
		window.addEventListener('focus', this.#onFocus);
		document.addEventListener('visibilitychange', this.#onShow);
	}

	stop() {
		this.#running = false;
		clearInterval(this.#timer);
		window.removeEventListener('focus', this.#onFocus);
		document.removeEventListener('visibilitychange', this.#onShow);
		this.#asked++;
		this.#ids.clear();
		this.#count();
	}

	/** Asks the server for the unread notifications; a failure keeps the count shown. */
	async refresh(): Promise<void> {
		const asked = ++this.#asked;
		const r = await listUnread();
		if (!r.ok || asked !== this.#asked || !this.#running) return;
		const known = this.#ids;
		this.#ids = new Set(r.data.map((n) => n.id));
		this.#count();
		for (const n of r.data) if (!known.has(n.id)) this.#tell(n);
	}

	/**
	 * Takes in a notification that has just been made for this person, as the live
	 * event {"type": "notification.created", "data": notification} carries it.
	 * Taking in one that is already known changes nothing.
	 */
	apply(n: Notification) {
		if (n.read || this.#ids.has(n.id)) return;
		this.#ids.add(n.id);
		this.#count();
		this.#tell(n);
	}

	/** The inbox page has loaded every notification: the unread ones among them count. */
	sync(all: readonly Notification[]) {
		this.#asked++;
		this.#ids = new Set(all.filter((n) => !n.read).map((n) => n.id));
		this.#count();
	}

	/** The inbox page has marked this notification read, or deleted it. */
	settled(id: string) {
		this.#asked++; // an answer on its way may predate the change
		if (this.#ids.delete(id)) this.#count();
	}

	/** Every notification is read now. */
	allRead() {
		this.#asked++;
		this.#ids.clear();
		this.#count();
	}

	/** Calls fn with each unread notification that becomes known; gives back the way to stop. */
	onArrival(fn: Listener): () => void {
		this.#listeners.add(fn);
		return () => this.#listeners.delete(fn);
	}

	#tell(n: Notification) {
		for (const fn of this.#listeners) fn(n);
	}
}

export const inbox = new Inbox();
