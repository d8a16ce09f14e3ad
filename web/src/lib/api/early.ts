// Answers to reads that the page asked for before the app's scripts ran: the
// script in src/app.html asks for a board's project and board as soon as the page
// starts, so that they are there when the board's page wants them.
//
// Each answer serves once, the first read of its path for the person it was asked
// for; a read after that (and any read of another path) goes to the server. An
// answer that is a refusal is handed on like any other (a refused token is then
// refreshed and the read sent again by read/write); one that never came sends the
// read to the server.

import { session } from '$stores/session.svelte';
import type { Fetched } from './client';

interface Early {
	/** The person whose token asked. */
	user: string;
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
	return early.user === session.user?.id ? answer : null;
}

// As openapi-fetch gives an answer back: the JSON of a success as data, that of a
// refusal (or its text) as error.
async function fetched<D>(response: Response): Promise<Fetched<D>> {
	const text = await response.text();
	let body: unknown = text;
	try {
		body = text ? JSON.parse(text) : undefined;
	} catch {
		// not JSON: the text itself
	}
	return response.ok ? { data: body as D, response } : { error: body, response };
}

/**
 * The call for read/write: the first time, the answer asked for early to this path
 * when there is one; otherwise (and every time after) op.
 */
export function earlyOr<D>(path: string, op: () => Promise<Fetched<D>>): () => Promise<Fetched<D>> {
	let first = take(path);
	return async () => {
		const waiting = first;
		first = null;
		const response = waiting ? await waiting : null;
		if (!response) return op();
		try {
			return await fetched<D>(response);
		} catch {
			return op();
		}
	};
}
