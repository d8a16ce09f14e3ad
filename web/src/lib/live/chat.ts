// The team chat as the page holds it: the frames of its socket, checked and typed,
// and the list of messages that history pages and live frames build together.
//
// The list is kept in the order of the message ids (the server's order: ids grow
// with creation), holds each message once, and takes whichever copy of a message
// knows more: a deleted copy over any other (a deletion is final), then the later
// edit. So a history page and the live frames can arrive in any order, overlap,
// or repeat after a reconnect, and the list still comes out the same.

import type { components } from '$api/schema';
import { isObjectId, isRecord, readUsers, type SocketUser } from './frames';

export type ChatMessage = components['schemas']['ChatMessage'];

/** What a chat client sends. */
export type ChatInbound =
	| { type: 'message'; content: string; reply_to?: string }
	| { type: 'edit'; message_id: string; content: string }
	| { type: 'delete'; message_id: string }
	| { type: 'typing' };

/** What the chat socket sends, once checked. */
export type ChatFrame =
	| { type: 'presence'; users: SocketUser[] }
	| { type: 'message'; message: ChatMessage }
	| { type: 'edit'; message_id: string; content: string; edited_at: string }
	| { type: 'delete'; message_id: string }
	| { type: 'typing'; user_id: string; name: string }
	/** The store did not take one of this client's own frames ("Failed to send message"). */
	| { type: 'error'; message: string };

/** The most a message holds, in UTF-8 bytes, once trimmed. */
export const MAX_CONTENT_BYTES = 5000;

const isText = (v: unknown): v is string => typeof v === 'string';

/** A chat message record as the server writes it; null when value is not one. */
export function readMessage(value: unknown): ChatMessage | null {
	if (!isRecord(value)) return null;
	const { id, team_id, user_id, user_name, content, created_at, reply_to, edited_at, deleted } = value;
	if (!isObjectId(id) || !isObjectId(team_id) || !isObjectId(user_id)) return null;
	if (!isText(user_name) || !isText(content) || !isText(created_at)) return null;
	if (reply_to !== undefined && !isObjectId(reply_to)) return null;
	if (edited_at !== undefined && !isText(edited_at)) return null;
	if (deleted !== undefined && typeof deleted !== 'boolean') return null;
	const m: ChatMessage = { id, team_id, user_id, user_name, content, created_at };
	if (reply_to !== undefined) m.reply_to = reply_to;
	if (edited_at !== undefined) m.edited_at = edited_at;
	if (deleted) m.deleted = true;
	return m;
}

/** The typed frame; null for a frame of another kind or with keys that do not fit. */
export function readChatFrame(f: Record<string, unknown>): ChatFrame | null {
	switch (f.type) {
		case 'presence': {
			const users = readUsers(f.users);
			return users ? { type: 'presence', users } : null;
		}
		case 'message': {
			const message = readMessage(f.message);
			return message ? { type: 'message', message } : null;
		}
		case 'edit':
			return isObjectId(f.message_id) && isText(f.content) && isText(f.edited_at)
				? { type: 'edit', message_id: f.message_id, content: f.content, edited_at: f.edited_at }
				: null;
		case 'delete':
			return isObjectId(f.message_id) ? { type: 'delete', message_id: f.message_id } : null;
		case 'typing':
			return isText(f.user_id) && isText(f.name) ? { type: 'typing', user_id: f.user_id, name: f.name } : null;
		case 'error':
			return isText(f.message) ? { type: 'error', message: f.message } : null;
		default:
			return null;
	}
}

/** Of two copies of one message, the one that knows more (b on a tie). */
export function laterCopy(a: ChatMessage, b: ChatMessage): ChatMessage {
	if (a.deleted !== b.deleted) return a.deleted ? a : b;
	const at = (m: ChatMessage) => Date.parse(m.edited_at ?? m.created_at) || 0;
	return at(a) > at(b) ? a : b;
}

const byId = (a: ChatMessage, b: ChatMessage) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

/** The list with the incoming messages in it: each message once, in id order. */
export function mergeMessages(list: readonly ChatMessage[], incoming: readonly ChatMessage[]): ChatMessage[] {
	const index = new Map<string, ChatMessage>();
	for (const m of list) index.set(m.id, m);
	for (const m of incoming) {
		const had = index.get(m.id);
		index.set(m.id, had ? laterCopy(had, m) : m);
	}
	return [...index.values()].sort(byId);
}

/** The list after an edit frame (a message not in it, or deleted, stays as it is). */
export function applyEdit(list: readonly ChatMessage[], id: string, content: string, editedAt: string): ChatMessage[] {
	return list.map((m) => (m.id === id && !m.deleted ? { ...m, content, edited_at: editedAt } : m));
}

/** The list after a delete frame: the message stays, marked, without its text. */
export function applyDelete(list: readonly ChatMessage[], id: string): ChatMessage[] {
	return list.map((m) => (m.id === id ? { ...m, content: '', deleted: true } : m));
}

/**
 * Whether, catching up after a reconnect, the page of history just read (oldest
 * first, asked for `limit` messages) may still leave a gap after newestKnown, the
 * newest message held before: it was full and all of it is newer.
 */
export function gapRemains(page: readonly ChatMessage[], newestKnown: string | null, limit: number): boolean {
	if (newestKnown === null || page.length < limit) return false;
	const oldest = page[0];
	return oldest !== undefined && oldest.id > newestKnown;
}

/** The text as the server keeps it, and whether it may be sent ('' when fine). */
export function checkContent(text: string): { content: string; problem: string } {
	const content = text.trim();
	const bytes = new TextEncoder().encode(content).length;
	if (bytes > MAX_CONTENT_BYTES) {
		return { content, problem: `A message holds at most ${MAX_CONTENT_BYTES} bytes; this one has ${bytes}.` };
	}
	return { content, problem: content === '' ? 'Write something first.' : '' };
}

// --- who is typing -------------------------------------------------------------------

/** How long a typing hint shows after its last frame. */
export const TYPING_SHOWN_MS = 4000;
/** How often, at most, a client tells that its person is typing. */
export const TYPING_EVERY_MS = 2500;

/** user id -> the name and until when (client ms) the hint shows. */
export type Typing = ReadonlyMap<string, { name: string; until: number }>;

/** The names of those typing now, sorted; never me. */
export function typingNames(typing: Typing, now: number, me: string): string[] {
	return [...typing.entries()]
		.filter(([id, t]) => id !== me && t.until > now)
		.map(([, t]) => t.name)
		.sort((a, b) => a.localeCompare(b));
}

/** "Ada is typing…", "Ada and Grace are typing…", "Ada, Grace and 2 others are typing…". */
export function typingText(names: readonly string[]): string {
	const [a, b, c] = names;
	if (a === undefined) return '';
	if (b === undefined) return `${a} is typing…`;
	if (c === undefined) return `${a} and ${b} are typing…`;
	if (names.length === 3) return `${a}, ${b} and ${c} are typing…`;
	return `${a}, ${b} and ${names.length - 2} others are typing…`;
}
