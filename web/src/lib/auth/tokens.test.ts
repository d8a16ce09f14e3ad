import { describe, expect, it } from 'vitest';
import { expiresAt, readClaims, refreshDelay, REFRESH_MARGIN_MS } from './tokens';

function b64url(text: string): string {
	const bytes = new TextEncoder().encode(text);
	let binary = '';
	for (const b of bytes) binary += String.fromCharCode(b);
	return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function token(claims: object): string {
	return `${b64url('{"alg":"HS256","typ":"JWT"}')}.${b64url(JSON.stringify(claims))}.c2ln`;
}

const ID = '65a1f0c2b3d4e5f601234567';

describe('readClaims', () => {
	it('reads the claims, e-mail addresses outside ASCII included', () => {
		// The payload is UTF-8 under base64url: "ü" and "ß" take two bytes each.
		const t = token({ user_id: ID, email: 'jürgen.groß@example.com', exp: 1700000900, iat: 1700000000 });
		expect(readClaims(t)).toEqual({
			user_id: ID,
			email: 'jürgen.groß@example.com',
			exp: 1700000900,
			iat: 1700000000
		});
	});

	it.each([
		['no token', ''],
		['two parts', 'abc.def'],
		['payload not JSON', 'a.bm90IGpzb24.c'],
		['payload a JSON string', `a.${b64url('"x"')}.c`],
		['no user id', token({ email: 'a@b.c', exp: 1 })],
		['user id not text', token({ user_id: 5 })]
	])('gives null for %s', (_name, text) => {
		expect(readClaims(text)).toBeNull();
	});
});

describe('expiry and refresh time', () => {
	const iat = 1_700_000_000;
	const t = token({ user_id: ID, email: 'a@b.c', exp: iat + 900, iat });

	it('follows the server clock when both clocks agree', () => {
		const received = iat * 1000 + 200;
		expect(expiresAt(t, received)).toBe((iat + 900) * 1000 + 200);
		expect(refreshDelay(t, received, received)).toBe(900_000 - REFRESH_MARGIN_MS);
	});

	it('corrects a browser clock that runs an hour ahead', () => {
		const received = (iat + 3600) * 1000;
		expect(expiresAt(t, received)).toBe((iat + 3600 + 900) * 1000);
		// Ten minutes later by the browser's clock: five minutes left, one of them margin.
		expect(refreshDelay(t, received, received + 600_000)).toBe(240_000);
	});

	it('is due at once for a token already past its expiry', () => {
		const received = iat * 1000;
		expect(refreshDelay(t, received, received + 3_600_000)).toBe(0);
		expect(refreshDelay(t, received, received + 900_000 - REFRESH_MARGIN_MS + 1)).toBe(0);
	});

	it('never refreshes a token without expiry', () => {
		const forever = token({ user_id: ID, email: 'a@b.c' });
		expect(expiresAt(forever, 0)).toBeNull();
		expect(refreshDelay(forever, 0, 0)).toBeNull();
	});

	it('takes the server expiry as it is when the token has no issue time', () => {
		const noIat = token({ user_id: ID, email: 'a@b.c', exp: iat + 900 });
		expect(expiresAt(noIat, 123)).toBe((iat + 900) * 1000);
	});
});
