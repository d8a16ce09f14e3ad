// The frames of the event socket (/ws/events), checked and typed: the signed-in
// person's new notifications, and the board changes of the projects the client
// has subscribed to, each with the record as the change's HTTP answer shows it
// and the project's event number `seq`, one more than the project's last.

import type { components } from '$api/schema';
import { isObjectId, isRecord } from './frames';

type Schemas = components['schemas'];
export type Card = Schemas['Card'];
export type Column = Schemas['BoardColumn'];
export type ColumnPosition = Schemas['ColumnPosition'];
export type Notification = Schemas['Notification'];

/** A change of a subscribed project's board, by kind, with its record. */
export type BoardChange =
	| { type: 'column.created' | 'column.updated'; data: Column }
	| { type: 'column.reordered'; data: ColumnPosition }
	| { type: 'card.created' | 'card.updated' | 'card.moved'; data: Card }
	| { type: 'column.deleted' | 'card.deleted'; data: { id: string } };

export type BoardEvent = BoardChange & { project_id: string; actor_id: string; seq: number };

export type UnsubscribeReason = 'requested' | 'access_revoked' | 'project_deleted';

/** What the event socket sends, once checked. */
export type EventsFrame =
	| BoardEvent
	| { type: 'subscribed'; project_id: string; seq: number }
	| { type: 'unsubscribed'; project_id: string; reason: UnsubscribeReason }
	/** A subscription refused: "Access denied" or "Failed to check access". */
	| { type: 'error'; project_id: string; message: string }
	| { type: 'notification.created'; data: Notification };

/** What the client sends. */
export type EventsRequest = { type: 'subscribe' | 'unsubscribe'; project_id: string };

const isText = (v: unknown): v is string => typeof v === 'string';
const isCount = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;
const isPosition = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v);

function readColumn(v: unknown): Column | null {
	if (!isRecord(v) || !isObjectId(v.id) || !isObjectId(v.project_id)) return null;
	if (!isText(v.title) || !isPosition(v.position) || !isText(v.created_at) || !isText(v.updated_at)) return null;
	return v as Column;
}

function readCard(v: unknown): Card | null {
	if (!isRecord(v) || !isObjectId(v.id) || !isObjectId(v.column_id) || !isObjectId(v.project_id)) return null;
	if (!isText(v.title) || !isText(v.description) || !isPosition(v.position)) return null;
	if (!isText(v.priority) || !isText(v.color) || !isText(v.created_at) || !isText(v.updated_at)) return null;
	if (v.assignees !== null && !(Array.isArray(v.assignees) && v.assignees.every(isText))) return null;
	if (v.subtasks !== null && !Array.isArray(v.subtasks)) return null;
	return v as Card;
}

function readNotification(v: unknown): Notification | null {
	if (!isRecord(v) || !isObjectId(v.id) || !isObjectId(v.user_id)) return null;
	if (!isText(v.type) || !isText(v.message) || typeof v.read !== 'boolean' || !isText(v.created_at)) return null;
	return v as Notification;
}

function readChange(type: unknown, data: unknown): BoardChange | null {
	switch (type) {
		case 'column.created':
		case 'column.updated': {
			const column = readColumn(data);
			return column ? { type, data: column } : null;
		}
		case 'column.reordered':
			return isRecord(data) && isObjectId(data.id) && isPosition(data.position)
				? { type, data: { id: data.id, position: data.position } }
				: null;
		case 'card.created':
		case 'card.updated':
		case 'card.moved': {
			const card = readCard(data);
			return card ? { type, data: card } : null;
		}
		case 'column.deleted':
		case 'card.deleted':
			return isRecord(data) && isObjectId(data.id) ? { type, data: { id: data.id } } : null;
		default:
			return null;
	}
}

const REASONS: readonly string[] = ['requested', 'access_revoked', 'project_deleted'];

/** The typed frame; null for one of another kind or with keys that do not fit. */
export function readEventsFrame(f: Record<string, unknown>): EventsFrame | null {
	switch (f.type) {
		case 'notification.created': {
			const data = readNotification(f.data);
			return data ? { type: 'notification.created', data } : null;
		}
		case 'subscribed':
			return isObjectId(f.project_id) && isCount(f.seq) ? { type: 'subscribed', project_id: f.project_id, seq: f.seq } : null;
		case 'unsubscribed':
			return isObjectId(f.project_id) && isText(f.reason) && REASONS.includes(f.reason)
				? { type: 'unsubscribed', project_id: f.project_id, reason: f.reason as UnsubscribeReason }
				: null;
		case 'error':
			// Errors without a project answer a frame this client never sends.
			return isObjectId(f.project_id) && isText(f.message) ? { type: 'error', project_id: f.project_id, message: f.message } : null;
		default: {
			if (!isObjectId(f.project_id) || !isObjectId(f.actor_id) || !isCount(f.seq)) return null;
			const change = readChange(f.type, f.data);
			return change ? { ...change, project_id: f.project_id, actor_id: f.actor_id, seq: f.seq } : null;
		}
	}
}

/**
 * What identifies a change: its kind and its record as the server wrote it (for a
 * deletion, the id). The HTTP answer to a change and that change's event carry the
 * same record, so they have the same key.
 */
export function changeKey(change: BoardChange): string {
	if (change.type === 'column.deleted' || change.type === 'card.deleted') return `${change.type} ${change.data.id}`;
	return `${change.type} ${JSON.stringify(change.data)}`;
}
