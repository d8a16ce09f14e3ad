// Answers to reads that the page asked for before the app's scripts ran: the
// script in src/app.html asks for a board's project and board as soon as the page
// starts, so that they are there when the board's page wants them.
//
// Each answer serves once, the first read of its path, and only while the session
// still has the token that asked for it; a read after that (and any read of another
// path) goes to the server. The answer is handed to openapi-fetch as the fetch of
// that one call, so it is parsed like any other. A refusal is handed on like any
// other answer (a refused token is then refreshed and the read sent again by
// read/write); an answer that never came, or whose body cannot be read, sends the
// call to the server.

import { session } from '$stores/session.svelte';

interface Early {
	/** The access token that asked. */
	token: string;
	/** By path: the answer, or null when none came. */
	reads: Record<string, Promise<Response | null> | undefined>;
}

declare global {
	interface Window {
		__voktEarly?: Early;
	}
}

function take(path: string): Promise<Response | null> | null {
	const early = typeof window === 'undefined' ? undefined : window.__voktEarly;
	const answer = early?.reads[path];
	if (!early || !answer) return null;
	delete early.reads[path];
	return early.token === session.accessToken ? answer : null;
}

/**
 * The fetch for one openapi-fetch call of path: the answer asked for early when
 * there is one still to take, otherwise undefined (openapi-fetch's own fetch). Call
 * it inside the call's closure, so that a second try goes to the server.
 */
export function earlyFetch(path: string): ((request: Request) => Promise<Response>) | undefined {
	const waiting = take(path);
	if (!waiting) return undefined;
	return async (request) => {
		const response = await waiting;
		if (!response) return fetch(request);
		try {
			// Read the body here, so that a body that breaks off goes to the server.
			const body = await response.arrayBuffer();
			return new Response(body, { status: response.status, statusText: response.statusText, headers: response.headers });
		} catch {
			return fetch(request);
		}
	};
}
