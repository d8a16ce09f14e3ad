// What the client reads from its tokens: when the access token runs out, in the
// client's own clock, and so when to trade the refresh token for a new pair.
//
// The server's clock and the browser's may differ. A token's "iat" is the server's
// time of issue, and the client receives the token a moment later, so the gap
// between the two clocks is known at receipt: expiry in client time is
// exp - (iat - receivedAt).

export interface Claims {
	user_id: string;
	email: string;
	exp?: number;
	iat?: number;
}

/** Refresh this long before the access token runs out. */
export const REFRESH_MARGIN_MS = 60_000;

function base64UrlDecode(text: string): string {
	const b64 = text.replace(/-/g, '+').replace(/_/g, '/');
	const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
	const binary = atob(padded);
	const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
	return new TextDecoder().decode(bytes);
}

/** The claims of a compact JWT, or null when the text is no readable token. */
export function readClaims(token: string): Claims | null {
	const parts = token.split('.');
	if (parts.length !== 3 || !parts[1]) return null;
	try {
		const value: unknown = JSON.parse(base64UrlDecode(parts[1]));
		if (typeof value !== 'object' || value === null) return null;
		const c = value as Record<string, unknown>;
		if (typeof c.user_id !== 'string') return null;
		return {
			user_id: c.user_id,
			email: typeof c.email === 'string' ? c.email : '',
			exp: typeof c.exp === 'number' ? c.exp : undefined,
			iat: typeof c.iat === 'number' ? c.iat : undefined
		};
	} catch {
		return null;
	}
}

/**
 * The moment (client milliseconds) at which the access token expires, given when
 * the client received it; null when the token carries no expiry.
 */
export function expiresAt(token: string, receivedAt: number): number | null {
	const claims = readClaims(token);
	if (!claims || claims.exp === undefined) return null;
	const skew = claims.iat === undefined ? 0 : claims.iat * 1000 - receivedAt;
	return claims.exp * 1000 - skew;
}

/**
 * How long to wait (ms, at least 0) before refreshing an access token received at
 * receivedAt, seen at now; null when it never needs a refresh.
 */
export function refreshDelay(token: string, receivedAt: number, now: number): number | null {
	const end = expiresAt(token, receivedAt);
	if (end === null) return null;
	return Math.max(0, end - REFRESH_MARGIN_MS - now);
}
