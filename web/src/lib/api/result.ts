// The outcome of one API call as the UI sees it: the answer's data, or a failure
// carrying a message fit to show a person.
//
// A refusal (4xx) shows the server's own text: it says what to change ("Email
// already in use"). A failure of the server (5xx) or of the network says that
// nothing happened and that trying again may help; the server's text would only
// confuse. What a person typed is never thrown away on a failure: forms keep their
// values and show the message.

export interface ApiError {
	/** The HTTP status; 0 when no answer came. */
	status: number;
	message: string;
}

export type Result<T> = { ok: true; data: T } | { ok: false; error: ApiError };

export const NETWORK_FAILURE = 'Could not reach the server, try again.';
export const LOAD_FAILURE = 'Could not load this, try again.';
export const SAVE_FAILURE = 'Could not save, try again.';
export const TOO_LARGE = 'The file is too large: at most 4 MiB can be sent at once.';
export const SESSION_ENDED = 'Your session has ended. Please sign in again.';

/** The server's {"error": text}, when body is one. */
export function serverText(body: unknown): string | null {
	if (typeof body === 'object' && body !== null && 'error' in body) {
		const text = (body as { error: unknown }).error;
		if (typeof text === 'string' && text.trim() !== '') return text;
	}
	return null;
}

/**
 * The message for a failed answer of the given status and body; failure is the
 * text for a server fault (it differs for loading and saving).
 */
export function describeFailure(status: number, body: unknown, failure: string): string {
	if (status === 0) return NETWORK_FAILURE;
	if (status === 413) return TOO_LARGE;
	if (status >= 500) return failure;
	return serverText(body) ?? `The server refused this (status ${status}).`;
}

export function failed<T = never>(status: number, message: string): Result<T> {
	return { ok: false, error: { status, message } };
}
