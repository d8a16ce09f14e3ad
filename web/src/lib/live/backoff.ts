// How long a live socket waits before it tries to connect again after a drop.
//
// The wait grows with each failed try (1 s, 2 s, 4 s, ... up to 30 s) so that a
// server that is down is not hammered, and only a random half to whole of each
// step is taken, so that the many clients a restart dropped at once do not all
// come back in the same instant.

export interface Backoff {
	/** The ceiling of the first wait, in milliseconds. */
	firstMs: number;
	/** The largest ceiling. */
	maxMs: number;
	/** How much the ceiling grows with each try. */
	factor: number;
}

export const BACKOFF: Backoff = { firstMs: 1000, maxMs: 30_000, factor: 2 };

/**
 * The wait in milliseconds before try number attempt (0 for the first one after a
 * drop); random is a number in [0, 1).
 */
export function retryDelay(attempt: number, random: number = Math.random(), b: Backoff = BACKOFF): number {
	const step = Math.max(0, Math.floor(attempt));
	// Past the cap the power only grows; stop before it overflows to Infinity.
	const ceiling = Math.min(b.maxMs, b.firstMs * Math.pow(b.factor, Math.min(step, 64)));
	const share = 0.5 + Math.min(Math.max(random, 0), 1) / 2;
	return Math.round(ceiling * share);
}
