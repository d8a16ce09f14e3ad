import { describe, expect, it } from 'vitest';
import { changeKey, readEventsFrame, type BoardChange } from './events';

const P = '0123456789abcdef01234567';
const U = '89abcdef0123456789abcdef';
const C = 'aaaaaaaaaaaaaaaaaaaaaaaa';
const K = 'bbbbbbbbbbbbbbbbbbbbbbbb';
const T = '2026-12-26T12:00:00Z';

const column = { id: C, project_id: P, title: 'Doing', position: 1, created_at: T, updated_at: T };
const card = {
	id: K,
	column_id: C,
	project_id: P,
	title: 'Write it',
	description: '',
	priority: 'Medium',
	color: 'neutral',
	assignees: null,
	subtasks: [{ id: 1, text: 'a', done: false }],
	position: 0,
	created_by: U,
	created_at: T,
	updated_at: T
};
const notification = { id: K, user_id: U, type: 'assign', message: 'You were assigned', project_id: P, card_id: K, read: false, created_at: T };
const ev = (type: string, data: unknown, seq: unknown = 3) => ({ type, project_id: P, actor_id: U, seq, data });

describe('readEventsFrame', () => {
	it.each([
		['card moved', ev('card.moved', card)],
		['card created', ev('card.created', { ...card, assignees: ['a@b.c'], due_date: T })],
		['column updated', ev('column.updated', column)],
		['column reordered', ev('column.reordered', { id: C, position: -2 })],
		['card deleted', ev('card.deleted', { id: K })],
		['column deleted', ev('column.deleted', { id: C })],
		['subscribed', { type: 'subscribed', project_id: P, seq: 0 }],
		['unsubscribed', { type: 'unsubscribed', project_id: P, reason: 'access_revoked' }],
		['refused subscription', { type: 'error', project_id: P, message: 'Access denied' }],
		['notification', { type: 'notification.created', data: notification }]
	])('takes a %s whole', (_, frame) => {
		expect(readEventsFrame(frame)).toEqual(frame);
	});

	it.each([
		['an unknown kind', ev('card.archived', card)],
		['a card that is a column', ev('card.moved', column)],
		['a column without its title', ev('column.created', { ...column, title: null })],
		['a card without its column', ev('card.updated', { ...card, column_id: undefined })],
		['assignees that are no texts', ev('card.updated', { ...card, assignees: [1] })],
		['a position that is no integer', ev('column.reordered', { id: C, position: 1.5 })],
		['a deletion without an id', ev('card.deleted', {})],
		['no seq', { ...ev('card.moved', card), seq: undefined }],
		['a seq that is text', ev('card.moved', card, '3')],
		['a negative seq', ev('card.moved', card, -1)],
		['no actor', { ...ev('card.moved', card), actor_id: 'me' }],
		['an unknown reason', { type: 'unsubscribed', project_id: P, reason: 'bored' }],
		['an error of no project', { type: 'error', message: 'Invalid message' }],
		['a notification without its text', { type: 'notification.created', data: { ...notification, message: 7 } }]
	])('turns down %s', (_, frame) => {
		expect(readEventsFrame(frame as Record<string, unknown>)).toBeNull();
	});
});

it('gives an answer and the event of its change the same key, and other changes other keys', () => {
	// The event's data went through the socket as text, the answer's through fetch.
	const event = readEventsFrame(JSON.parse(JSON.stringify(ev('card.moved', card))))!;
	const answer: BoardChange = { type: 'card.moved', data: structuredClone(card) };
	expect(changeKey(event as BoardChange)).toBe(changeKey(answer));
	expect(changeKey({ type: 'card.updated', data: card })).not.toBe(changeKey(answer));
	expect(changeKey({ type: 'card.moved', data: { ...card, position: 1 } })).not.toBe(changeKey(answer));
	expect(changeKey({ type: 'card.deleted', data: { id: K } })).not.toBe(changeKey({ type: 'column.deleted', data: { id: K } }));
});
