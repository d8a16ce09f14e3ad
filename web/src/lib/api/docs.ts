// The docs of a team: Markdown texts with a title.

import { client, read, write } from './client';
import type { Body, Data } from './types';

/** A doc as listed: its content is always empty there. */
export type DocSummary = Data<'/api/teams/{teamId}/docs', 'get'>[number];
export type Doc = Data<'/api/docs/{docId}', 'get'>;
export type DocFields = Body<'/api/teams/{teamId}/docs', 'post'>;
export type DocChanges = Body<'/api/docs/{docId}', 'put'>;

const doc = (docId: string) => ({ params: { path: { docId } } });

/** The team's docs, most recently changed first. */
export function list(teamId: string) {
	return read(() => client.GET('/api/teams/{teamId}/docs', { params: { path: { teamId } } }));
}

export function create(teamId: string, body: DocFields) {
	return write(() => client.POST('/api/teams/{teamId}/docs', { params: { path: { teamId } }, body }), {
		failure: 'Could not create the doc, try again.'
	});
}

export function get(docId: string) {
	return read(() => client.GET('/api/docs/{docId}', doc(docId)));
}

/** Changes the title and the content; an empty text leaves its field as it is. */
export function update(docId: string, body: DocChanges) {
	return write(() => client.PUT('/api/docs/{docId}', { ...doc(docId), body }));
}

export function remove(docId: string) {
	return write(() => client.DELETE('/api/docs/{docId}', doc(docId)), {
		failure: 'Could not delete the doc, try again.'
	});
}
