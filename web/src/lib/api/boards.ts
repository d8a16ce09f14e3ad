// A project's board: its columns and the cards in them.

import { client, read, write } from './client';
import { earlyFetch } from './early';
import type { Body, Data } from './types';

export type Board = Data<'/api/projects/{projectId}/board', 'get'>;
export type ColumnWithCards = Board['columns'][number];
export type Column = Data<'/api/projects/{projectId}/columns', 'post'>;
export type Card = Data<'/api/cards/{cardId}', 'put'>;
export type Subtask = NonNullable<Card['subtasks']>[number];
export type NewCard = NonNullable<Body<'/api/projects/{projectId}/columns/{columnId}/cards', 'post'>>;
export type CardChanges = NonNullable<Body<'/api/cards/{cardId}', 'put'>>;

const column = (projectId: string, columnId: string) => ({ params: { path: { projectId, columnId } } });
const card = (cardId: string) => ({ params: { path: { cardId } } });

export function get(projectId: string) {
	const path = `/api/projects/${projectId}/board`;
	return read(() => client.GET('/api/projects/{projectId}/board', { params: { path: { projectId } }, fetch: earlyFetch(path) }));
}

export function createColumn(projectId: string, title: string) {
	return write(() => client.POST('/api/projects/{projectId}/columns', { params: { path: { projectId } }, body: { title } }), {
		failure: 'Could not add the column, try again.'
	});
}

export function renameColumn(projectId: string, columnId: string, title: string) {
	return write(() => client.PUT('/api/projects/{projectId}/columns/{columnId}', { ...column(projectId, columnId), body: { title } }));
}

export function setColumnPosition(projectId: string, columnId: string, position: number) {
	return write(
		() => client.PUT('/api/projects/{projectId}/columns/{columnId}/position', { ...column(projectId, columnId), body: { position } }),
		{ failure: 'Could not move the column, try again.' }
	);
}

export function deleteColumn(projectId: string, columnId: string) {
	return write(() => client.DELETE('/api/projects/{projectId}/columns/{columnId}', column(projectId, columnId)), {
		failure: 'Could not delete the column, try again.'
	});
}

export function createCard(projectId: string, columnId: string, body: NewCard) {
	return write(() => client.POST('/api/projects/{projectId}/columns/{columnId}/cards', { ...column(projectId, columnId), body }), {
		failure: 'Could not add the card, try again.'
	});
}

/** Changes the fields given; the others stay as stored. */
export function updateCard(cardId: string, body: CardChanges) {
	return write(() => client.PUT('/api/cards/{cardId}', { ...card(cardId), body }));
}

/** Sets the card's column and position; no other card changes. */
export function moveCard(cardId: string, columnId: string, position: number) {
	return write(() => client.PUT('/api/cards/{cardId}/move', { ...card(cardId), body: { column_id: columnId, position } }), {
		failure: 'Could not move the card, try again.'
	});
}

export function deleteCard(cardId: string) {
	return write(() => client.DELETE('/api/cards/{cardId}', card(cardId)), {
		failure: 'Could not delete the card, try again.'
	});
}
