import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { BoardFeed } from './boardFeed';
import type { BoardEvent } from './events';

const P = '0123456789abcdef01234567';

function ev(seq: number): BoardEvent {
	return { type: 'card.deleted', data: { id: String(seq).padStart(24, '0') }, project_id: P, actor_id: P, seq };
}

// A board that records what reaches it; each read is answered by the test.
function board() {
	const log: string[] = [];
	const reads: ((ok: boolean) => void)[] = [];
	const target = {
		reload: () => {
			log.push('read');
			return new Promise<boolean>((resolve) => reads.push(resolve));
		},
		apply: (e: BoardEvent) => log.push(`#${e.seq}`)
	};
	const answer = async (ok = true) => {
		reads.shift()!(ok);
		await Promise.resolve();
		await Promise.resolve();
	};
	return { log, target, answer, reads };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

it('reads the board on admission and applies what came meanwhile after it, in order', async () => {
	const b = board();
	const feed = new BoardFeed(b.target);
	feed.event(ev(1)); // before the admission: the read covers it
	feed.subscribed(4);
	feed.event(ev(5));
	feed.event(ev(6));
	await b.answer();
	feed.event(ev(7));
	feed.event(ev(7)); // twice
	feed.event(ev(3)); // older than the admission
	expect(b.log).toEqual(['read', '#5', '#6', '#7']);
});

it('reads the board again when a number is skipped, and goes on from the later one', async () => {
	const b = board();
	const feed = new BoardFeed(b.target);
	feed.subscribed(0);
	await b.answer();
	feed.event(ev(1));
	feed.event(ev(3));
	feed.event(ev(4));
	await b.answer();
	feed.event(ev(5));
	expect(b.log).toEqual(['read', '#1', 'read', '#3', '#4', '#5']);
});

it('reads once more when a number is skipped during a read', async () => {
	const b = board();
	const feed = new BoardFeed(b.target);
	feed.subscribed(0);
	feed.event(ev(1));
	feed.event(ev(5));
	feed.event(ev(6));
	await b.answer();
	expect(b.log).toEqual(['read', 'read']);
	feed.event(ev(7));
	await b.answer();
	expect(b.log).toEqual(['read', 'read', '#7']);
});

it('tries a failed read again after a wait, holding the events meanwhile', async () => {
	const b = board();
	const feed = new BoardFeed(b.target, (attempt) => 1000 * (attempt + 1));
	feed.subscribed(2);
	await b.answer(false);
	feed.event(ev(3));
	await b.answer(false).catch(() => undefined); // (no read is on its way)
	vi.advanceTimersByTime(999);
	expect(b.log).toEqual(['read']);
	vi.advanceTimersByTime(1);
	expect(b.log).toEqual(['read', 'read']);
	await b.answer(false);
	vi.advanceTimersByTime(2000); // the second wait is longer
	feed.event(ev(4));
	await b.answer(true);
	feed.event(ev(5));
	expect(b.log).toEqual(['read', 'read', 'read', '#4', '#5']);
});

it('hears nothing after the subscription is lost, until it is admitted again', async () => {
	const b = board();
	const feed = new BoardFeed(b.target);
	feed.subscribed(0);
	await b.answer();
	feed.lost();
	feed.event(ev(1));
	feed.subscribed(1);
	feed.event(ev(2));
	await b.answer();
	feed.stop();
	feed.event(ev(3));
	feed.subscribed(3);
	expect(b.log).toEqual(['read', 'read', '#2']);
});
