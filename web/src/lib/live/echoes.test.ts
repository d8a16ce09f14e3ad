import { expect, it } from 'vitest';
import { Echoes, REMEMBERED } from './echoes';

it('knows the echo of an answered change once, whichever came first', () => {
	const e = new Echoes();
	e.answered('a');
	expect(e.isEcho('a')).toBe(true);
	// Heard again (a second tab made the very same change): applied.
	expect(e.isEcho('a')).toBe(false);

	// The event came before the answer: applied then, and the answer meets it.
	expect(e.isEcho('b')).toBe(false);
	e.answered('b');
	expect(e.isEcho('b')).toBe(false);
});

it('counts the same change made twice', () => {
	const e = new Echoes();
	e.answered('x');
	e.answered('x');
	expect([e.isEcho('x'), e.isEcho('x'), e.isEcho('x')]).toEqual([true, true, false]);
});

it('takes a change of another tab for no echo', () => {
	const e = new Echoes();
	e.answered('mine');
	expect(e.isEcho('theirs')).toBe(false);
	expect(e.isEcho('mine')).toBe(true);
});

it('forgets the oldest answers beyond its bound', () => {
	const e = new Echoes();
	for (let i = 0; i <= REMEMBERED; i++) e.answered(`k${i}`);
	expect(e.isEcho('k0')).toBe(false);
	expect(e.isEcho('k1')).toBe(true);
	expect(e.isEcho(`k${REMEMBERED}`)).toBe(true);
});
