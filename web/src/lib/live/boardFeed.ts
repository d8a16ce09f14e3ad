// Keeps a board that is shown in step with its project's events.
//
// A subscription's events carry the project's event number `seq`, one more than
// the last; the admission names the number of the last event before it. The board
// is read again whenever events may have been missed: once the subscription is
// admitted (the board shown was read before it, and the connection may have been
// down), and whenever an event's number skips one. Events that arrive while the
// board is read are held and applied after it, in their order: each carries the
// whole record of its change, so that applying an event the read board already
// shows gives the same board, and the board comes out as stored.
//
// A read that fails is tried again after a wait that grows (lib/live/backoff).

import { retryDelay } from './backoff';
import type { BoardEvent } from './events';

export interface FeedTarget {
	/** Reads the board and shows it; false when it could not be read now. */
	reload(): Promise<boolean>;
	apply(event: BoardEvent): void;
}

export class BoardFeed {
	readonly #target: FeedTarget;
	readonly #wait: (attempt: number) => number;
	/** The number of the last event covered; null while not subscribed. */
	#seq: number | null = null;
	#reading = false;
	/** Events may have been missed while the board was read: read it once more. */
	#again = false;
	#held: BoardEvent[] = [];
	#attempt = 0;
	#timer: ReturnType<typeof setTimeout> | undefined;
	#stopped = false;

	constructor(target: FeedTarget, wait: (attempt: number) => number = (a) => retryDelay(a)) {
		this.#target = target;
		this.#wait = wait;
	}

	/** The subscription is admitted; seq is the number of the project's last event. */
	subscribed(seq: number) {
		this.#seq = seq;
		this.resync();
	}

	event(e: BoardEvent) {
		if (this.#stopped || this.#seq === null || e.seq <= this.#seq) return;
		const gap = e.seq > this.#seq + 1;
		this.#seq = e.seq;
		if (gap) this.resync();
		if (this.#reading || this.#timer !== undefined) this.#held.push(e);
		else this.#target.apply(e);
	}

	/** No events come until the subscription is admitted again (it ended, or the connection dropped). */
	lost() {
		this.#seq = null;
	}

	/** Reads the board again; events that arrive meanwhile are applied after it. */
	resync() {
		if (this.#stopped) return;
		if (this.#reading) {
			this.#again = true;
			return;
		}
		clearTimeout(this.#timer);
		this.#timer = undefined;
		void this.#read();
	}

	stop() {
		this.#stopped = true;
		clearTimeout(this.#timer);
		this.#timer = undefined;
		this.#held = [];
	}

	async #read(): Promise<void> {
		this.#reading = true;
		this.#again = false;
		// What arrived before this read began, the read shows.
		this.#held = [];
		let ok = false;
		try {
			ok = await this.#target.reload();
		} catch {
			ok = false;
		}
		this.#reading = false;
		if (this.#stopped) return;
		if (!ok) {
			this.#timer = setTimeout(() => {
				this.#timer = undefined;
				this.resync();
			}, this.#wait(this.#attempt++));
			return;
		}
		this.#attempt = 0;
		if (this.#again) return this.#read();
		const held = this.#held;
		this.#held = [];
		for (const e of held) this.#target.apply(e);
	}
}
