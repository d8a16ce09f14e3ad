// Reading the frames of the live sockets: every frame either way is one JSON
// object in one text frame. What arrives is checked before it is used; a frame
// that is not what it claims to be is dropped, never half used.

/** The JSON object a text frame holds, or null for anything else. */
export function readObject(data: unknown): Record<string, unknown> | null {
	if (typeof data !== 'string') return null;
	let value: unknown;
	try {
		value = JSON.parse(data);
	} catch {
		return null;
	}
	return isRecord(value) ? value : null;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
	return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const OBJECT_ID = /^[0-9a-f]{24}$/;

/** A record id as the server writes it: 24 lower-case hexadecimal digits. */
export function isObjectId(value: unknown): value is string {
	return typeof value === 'string' && OBJECT_ID.test(value);
}

/**
 * Why the server turned the connection away, from the one frame it sends before it
 * closes a refused sign-in: "unauthorized" (the token, or no access to the room)
 * or "unavailable" (it could not check the access: trying again may help). The
 * chat puts the text under "message", the whiteboard under "payload". null for
 * every other frame, including the errors that answer one of the client's own
 * frames on an open connection.
 */
export type Refusal = 'unauthorized' | 'unavailable';

export function refusalOf(frame: Record<string, unknown>): Refusal | null {
	if (frame.type !== 'error' || 'project_id' in frame) return null;
	const text = typeof frame.message === 'string' ? frame.message : frame.payload;
	if (text === 'unauthorized') return 'unauthorized';
	if (text === 'Failed to check access') return 'unavailable';
	return null;
}

/** One entry of a room's list of who is there. */
export interface SocketUser {
	user_id: string;
	name: string;
}

/** A list of {user_id, name}; null when value is not one. */
export function readUsers(value: unknown): SocketUser[] | null {
	if (!Array.isArray(value)) return null;
	const users: SocketUser[] = [];
	for (const u of value) {
		if (!isRecord(u) || typeof u.user_id !== 'string' || typeof u.name !== 'string') return null;
		users.push({ user_id: u.user_id, name: u.name });
	}
	return users;
}

/** The users once each, in the order first met, sorted by name for showing. */
export function distinctUsers(users: readonly SocketUser[]): SocketUser[] {
	const seen = new Map<string, SocketUser>();
	for (const u of users) if (!seen.has(u.user_id)) seen.set(u.user_id, u);
	return [...seen.values()].sort((a, b) => a.name.localeCompare(b.name) || a.user_id.localeCompare(b.user_id));
}
