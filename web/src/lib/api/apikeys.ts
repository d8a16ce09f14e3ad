// Personal API keys: the key text is shown once, in the answer that creates it.

import { client, read, write } from './client';
import type { Body, Data } from './types';

export type ApiKey = Data<'/api/users/me/api-keys', 'get'>[number];
export type NewApiKey = Data<'/api/users/me/api-keys', 'post'>;

export type Scope = Body<'/api/users/me/api-keys', 'post'>['scopes'][number];

/** The scopes a key may carry, in the server's order. */
export const SCOPES = [
	'read:projects',
	'write:projects',
	'read:boards',
	'write:boards',
	'read:teams',
	'write:teams',
	'read:files',
	'write:files',
	'read:notifications'
] as const satisfies readonly Scope[];

// A scope the API gains that is missing above fails the build here.
const everyScope: Record<Exclude<Scope, (typeof SCOPES)[number]>, never> = {};
void everyScope;

export function list() {
	return read(() => client.GET('/api/users/me/api-keys'));
}

export function create(body: Body<'/api/users/me/api-keys', 'post'>) {
	return write(() => client.POST('/api/users/me/api-keys', { body }));
}

export function revoke(keyId: string) {
	return write(() => client.DELETE('/api/users/me/api-keys/{keyId}', { params: { path: { keyId } } }), {
		failure: 'Could not revoke the key, try again.'
	});
}
