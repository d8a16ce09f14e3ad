import { expect, it } from 'vitest';
import { BACKOFF, retryDelay } from './backoff';

it.each([
	// attempt, random, wait: a half to the whole of 1 s, 2 s, 4 s, ... capped at 30 s
	[0, 0, 500],
	[0, 0.999999, 1000],
	[1, 0, 1000],
	[2, 0.5, 3000],
	[4, 0, 8000],
	[5, 0, 15000],
	[5, 0.999999, 30000],
	[6, 0, 15000],
	[1000, 0.999999, 30000],
	// Nonsense in gives a wait within the schedule, never NaN or Infinity.
	[-3, 0, 500],
	[1.7, 0, 1000],
	[2, 7, 4000],
	[2, -1, 2000]
])('try %d with random %d waits %d ms', (attempt, random, wait) => {
	expect(retryDelay(attempt, random)).toBe(wait);
});

it('never waits less than the try before could, until the cap', () => {
	// The shortest wait of each try is at least the longest of the try two before.
	for (let a = 2; a < 12; a++) {
		expect(retryDelay(a, 0)).toBeGreaterThanOrEqual(Math.min(retryDelay(a - 2, 0.999999), BACKOFF.maxMs / 2));
	}
});
