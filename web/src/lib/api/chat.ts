// A team's chat: its stored history, page by page, and the address of its socket.

import { client, read } from './client';
import { liveAddress } from './live';

/** Messages per page of history. */
export const PAGE_SIZE = 50;

/** The newest messages older than before (the newest of all without it), oldest first. */
export function history(teamId: string, before?: string, limit = PAGE_SIZE) {
	const query: { limit: string; before?: string } = { limit: String(limit) };
	if (before) query.before = before;
	return read(() => client.GET('/api/teams/{teamId}/chat', { params: { path: { teamId }, query } }), {
		failure: 'Could not load the messages, try again.'
	});
}

/** The address function of the team's chat socket, signed in under the person's name. */
export function chatAddress(teamId: string, name: string) {
	return liveAddress('/ws/team/{id}/chat', teamId, { name });
}
