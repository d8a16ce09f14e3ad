import { expect, it } from 'vitest';
import { safeNext } from './navigation';

it.each([
	['/teams/65a1f0c2b3d4e5f601234567?tab=members', '/teams/65a1f0c2b3d4e5f601234567?tab=members'],
	['/profile', '/profile'],
	[null, '/teams'],
	['', '/teams'],
	['https://evil.example/', '/teams'],
	['//evil.example/x', '/teams'],
	['/\\evil.example', '/teams'],
	['javascript:alert(1)', '/teams'],
	['/login?next=/x', '/teams']
])('after sign-in, %s leads to %s', (next, expected) => {
	expect(safeNext(next)).toBe(expected);
});
