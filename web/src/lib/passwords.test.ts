import { expect, it } from 'vitest';
import { passwordProblem } from './passwords';

it.each([
	['a'.repeat(72), 'a'.repeat(72), ''],
	['a'.repeat(73), 'a'.repeat(73), 'too long'],
	// 36 letters of two bytes each fit; one more does not.
	['é'.repeat(36), 'é'.repeat(36), ''],
	['é'.repeat(37), 'é'.repeat(37), 'too long'],
	['secret one', 'secret two', 'differ'],
	['', '', 'Enter']
])('%s / %s', (password, repeated, problem) => {
	const text = passwordProblem(password, repeated);
	if (problem) expect(text).toContain(problem);
	else expect(text).toBe('');
});
