// The addresses of the live sockets, for lib/live/socket: each connection asks
// anew, so that it signs in with a token that is fresh.

import { endSession, refreshTokens, socketUrl, type SocketPath } from './client';
import { session } from '$stores/session.svelte';

/**
 * The address function of a LiveSocket for the room `id` of path. With renew (the
 * server refused the last token), the tokens are traded first: a refused refresh
 * ends the session like any refused call; a server that does not answer throws,
 * so that the socket tries again later.
 */
export function liveAddress(path: SocketPath, id: string, query: Record<string, string> = {}) {
	return async (renew: boolean): Promise<string | null> => {
		if (renew) {
			const outcome = await refreshTokens();
			if (outcome === 'refused') {
				if (session.signedIn) await endSession();
				return null;
			}
			if (outcome === 'unavailable') throw new Error('the server does not answer');
		}
		return socketUrl(path, id, query);
	};
}
