// The signed-in person's own account: profile, avatar, password; and the search
// for other people (invitations, assignees).

import { client, read, upload, write } from './client';
import type { Body, Data } from './types';
import { pictureUrl } from './media';
import { session } from '$stores/session.svelte';

export type User = Data<'/api/users/me', 'get'>;
export type FoundUser = Data<'/api/users/search', 'get'>[number];

function remember(user: User) {
	session.updateUser({
		id: user.id,
		name: user.name,
		email: user.email,
		avatar_url: pictureUrl(user.avatar_url, user.updated_at) ?? undefined
	});
}

export async function me() {
	const r = await read(() => client.GET('/api/users/me'));
	if (r.ok) remember(r.data);
	return r;
}

export async function updateMe(body: Body<'/api/users/me', 'put'>) {
	const r = await write(() => client.PUT('/api/users/me', { body }));
	if (r.ok) remember(r.data);
	return r;
}

export function changePassword(body: Body<'/api/users/me/password', 'put'>) {
	// A wrong current password is answered 401: that is the answer, not a lost session.
	return write(() => client.PUT('/api/users/me/password', { body }), { answers401: true });
}

export async function uploadAvatar(file: File, onProgress?: (sent: number, total: number) => void) {
	const form = new FormData();
	form.append('file', file);
	const r = await write(() => upload('/api/users/me/avatar', {}, form, onProgress), {
		failure: 'Could not upload the picture, try again.'
	});
	if (r.ok) remember(r.data);
	return r;
}

/** Up to ten people whose name or e-mail contains q (any letter case). */
export function search(q: string) {
	return read(() => client.GET('/api/users/search', { params: { query: { q } } }));
}
