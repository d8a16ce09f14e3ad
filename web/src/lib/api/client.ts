// The one way the client talks to the API: a typed openapi-fetch client over the
// server's OpenAPI description (schema.d.ts is generated from api/openapi.yaml at
// build time), and the wrappers read/write that every area module uses.
//
// The wrappers keep the session alive: an access token close to its expiry is
// traded for a new pair first; a request refused 401 is sent once more after one
// refresh, and when the refresh is refused too the session ends and the person is
// sent to the sign-in page with a message. Failures come back as values (Result),
// never as exceptions.

import createClient, { type Middleware } from 'openapi-fetch';
import { goto } from '$app/navigation';
import type { paths } from './schema';
import type { Data } from './types';
import {
	describeFailure,
	failed,
	LOAD_FAILURE,
	SAVE_FAILURE,
	SESSION_ENDED,
	type Result
} from './result';
import type { Multipart } from './multipart';
import { refreshDelay } from '$lib/auth/tokens';
import { session } from '$stores/session.svelte';

export type { Result, ApiError } from './result';

const bearer: Middleware = {
	onRequest({ request }) {
		const token = session.accessToken;
		if (token && !request.headers.has('Authorization')) {
			request.headers.set('Authorization', `Bearer ${token}`);
		}
		return request;
	}
};

/** The typed client. Area modules use it inside read/write, never on its own. */
export const client = createClient<paths>({ baseUrl: '' });
client.use(bearer);

// A client without the bearer token, for the token exchange itself.
const plain = createClient<paths>({ baseUrl: '' });

/** What openapi-fetch gives back for one call. */
export interface Fetched<D> {
	data?: D;
	error?: unknown;
	response: Response;
}

export interface CallOptions {
	/** The message shown when the server fails (5xx) or cannot be reached. */
	failure?: string;
	/**
	 * A 401 that is the operation's own answer (a wrong current password), not a
	 * sign that the session's token is no longer good.
	 */
	answers401?: boolean;
}

type Refresh = 'ok' | 'refused' | 'unavailable';
let refreshing: Promise<Refresh> | null = null;

async function exchange(): Promise<Refresh> {
	const refresh = session.refreshToken;
	if (!refresh) return 'refused';
	try {
		const { data, response } = await plain.POST('/api/auth/refresh', {
			body: { refresh_token: refresh }
		});
		if (data) {
			// Signed out (or in as someone else) meanwhile: keep what is there now.
			if (session.refreshToken === refresh) session.replaceTokens(data.access_token, data.refresh_token);
			return 'ok';
		}
		return response.status >= 500 ? 'unavailable' : 'refused';
	} catch {
		return 'unavailable';
	}
}

/** Trades the refresh token for a new pair; concurrent callers share one exchange. */
export function refreshTokens(): Promise<Refresh> {
	refreshing ??= exchange().finally(() => {
		refreshing = null;
		scheduleRefresh();
	});
	return refreshing;
}

/**
 * Ends the session and sends the person to the sign-in page, from which signing in
 * again leads back here unless comeBack is false.
 */
export async function endSession(notice = SESSION_ENDED, comeBack = true): Promise<void> {
	session.end(notice);
	const here = location.pathname + location.search;
	const stay = comeBack && !here.startsWith('/login') && !here.startsWith('/register');
	await goto(stay ? `/login?next=${encodeURIComponent(here)}` : '/login');
}

let timer: ReturnType<typeof setTimeout> | undefined;

/** Arms the timer that refreshes the access token a minute before it runs out. */
export function scheduleRefresh(): void {
	clearTimeout(timer);
	const token = session.accessToken;
	if (!token) return;
	const delay = refreshDelay(token, session.receivedAt, Date.now());
	if (delay === null) return;
	// setTimeout takes at most 2^31-1 ms.
	timer = setTimeout(onTimer, Math.min(delay, 2 ** 31 - 1));
}

async function onTimer() {
	const token = session.accessToken;
	if (!token) return;
	const delay = refreshDelay(token, session.receivedAt, Date.now());
	// Another tab may have refreshed already.
	if (delay !== null && delay > 1000) return scheduleRefresh();
	const outcome = await refreshTokens();
	if (outcome === 'refused') {
		if (session.signedIn) await endSession();
	}
	else if (outcome === 'unavailable') timer = setTimeout(onTimer, 30_000);
}

if (typeof document !== 'undefined') {
	// Timers of a hidden tab may be held back: check again when it shows.
	document.addEventListener('visibilitychange', () => {
		if (document.visibilityState === 'visible') scheduleRefresh();
	});
}

function accessDue(): boolean {
	const token = session.accessToken;
	if (!token) return false;
	return refreshDelay(token, session.receivedAt, Date.now()) === 0;
}

async function attempt<D>(op: () => Promise<Fetched<D>>): Promise<Fetched<D> | null> {
	try {
		return await op();
	} catch {
		return null; // no answer: the network, or the server is down
	}
}

async function call<D>(op: () => Promise<Fetched<D>>, failure: string, opts: CallOptions): Promise<Result<D>> {
	const signedIn = session.signedIn;
	if (signedIn && accessDue()) await refreshTokens();
	const sent = session.accessToken;
	let res = await attempt(op);
	if (res && res.response.status === 401 && signedIn && !opts.answers401) {
		// Another call may have traded the token while this one was out: then its new
		// token is tried first, and the refresh token is not spent twice.
		const replaced = session.accessToken !== null && session.accessToken !== sent;
		const outcome = replaced ? 'ok' : await refreshTokens();
		if (outcome === 'unavailable') return failed(0, describeFailure(0, null, failure));
		if (outcome === 'ok') res = await attempt(op);
		if (outcome === 'refused' || (outcome === 'ok' && res?.response.status === 401)) {
			// Calls refused together end the session once.
			if (session.signedIn) await endSession();
			return failed(401, SESSION_ENDED);
		}
	}
	if (!res) return failed(0, describeFailure(0, null, failure));
	if (res.response.ok) return { ok: true, data: res.data as D };
	return failed(res.response.status, describeFailure(res.response.status, res.error, opts.failure ?? failure));
}

/** A call that reads; its server failure says "Could not load this, try again". */
export function read<D>(op: () => Promise<Fetched<D>>, opts: CallOptions = {}): Promise<Result<D>> {
	return call(op, opts.failure ?? LOAD_FAILURE, opts);
}

/** A call that changes something; its server failure says "Could not save, try again". */
export function write<D>(op: () => Promise<Fetched<D>>, opts: CallOptions = {}): Promise<Result<D>> {
	return call(op, opts.failure ?? SAVE_FAILURE, opts);
}

/** The answer of a POST upload to path P. */
type Uploaded<P extends keyof paths> = Data<P, 'post' & keyof paths[P]>;

/**
 * Sends a multipart form to an API path with XMLHttpRequest, which (unlike fetch)
 * reports the progress of the upload; for read/write like an openapi-fetch call:
 *     write(() => upload('/api/teams/{teamId}/files/upload', { teamId }, form, onProgress))
 * The path's {name} parts are filled from params. The form is a FormData, or a
 * body written out by multipartForm (which keeps a file's name exactly).
 */
export function upload<P extends keyof paths>(
	path: P,
	params: Record<string, string>,
	form: FormData | Multipart,
	onProgress?: (sent: number, total: number) => void
): Promise<Fetched<Uploaded<P>>> {
	const url = String(path).replace(/\{(\w+)\}/g, (_, name: string) => encodeURIComponent(params[name] ?? ''));
	return new Promise((resolve, reject) => {
		const xhr = new XMLHttpRequest();
		xhr.open('POST', url);
		const token = session.accessToken;
		if (token) xhr.setRequestHeader('Authorization', `Bearer ${token}`);
		if (onProgress) xhr.upload.onprogress = (e) => onProgress(e.loaded, e.total);
		xhr.onerror = () => reject(new Error('no answer'));
		xhr.onabort = () => reject(new Error('aborted'));
		xhr.onload = () => {
			const response = new Response(xhr.responseText, {
				status: xhr.status,
				headers: { 'Content-Type': xhr.getResponseHeader('Content-Type') ?? '' }
			});
			let body: unknown = xhr.responseText;
			try {
				body = JSON.parse(xhr.responseText);
			} catch {
				// a plain-text answer of the server itself (413) stays text
			}
			resolve(response.ok ? { data: body as Uploaded<P>, response } : { error: body, response });
		};
		if (form instanceof FormData) {
			xhr.send(form);
		} else {
			xhr.setRequestHeader('Content-Type', form.type);
			xhr.send(form.body);
		}
	});
}

/**
 * The live sockets; {id} is a team id (chat) or a project id (whiteboard). The
 * event socket has none (its id is '').
 */
export type SocketPath = '/ws/team/{id}/chat' | '/ws/whiteboard/{id}' | '/ws/events';

/**
 * The address of a live room's socket with a fresh access token (the server checks
 * it once, when the socket opens); null when nobody is signed in.
 */
export async function socketUrl(
	path: SocketPath,
	id: string,
	query: Record<string, string> = {}
): Promise<string | null> {
	if (accessDue()) await refreshTokens();
	const token = session.accessToken;
	if (!token) return null;
	const params = new URLSearchParams({ ...query, token });
	const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
	return `${scheme}//${location.host}${path.replace('{id}', encodeURIComponent(id))}?${params}`;
}
