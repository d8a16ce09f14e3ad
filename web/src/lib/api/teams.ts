// Teams, their members and their images.

import { client, read, upload, write } from './client';
import type { Body, Data } from './types';

export type TeamSummary = Data<'/api/teams', 'get'>[number];
export type Team = Data<'/api/teams/{teamId}', 'get'>;
export type TeamMember = Data<'/api/teams/{teamId}/members', 'get'>[number];
export type TeamImage = 'avatar' | 'banner';

const team = (teamId: string) => ({ params: { path: { teamId } } });

export function list() {
	return read(() => client.GET('/api/teams'));
}

export function create(body: Body<'/api/teams', 'post'>) {
	return write(() => client.POST('/api/teams', { body }), { failure: 'Could not create the team, try again.' });
}

export function get(teamId: string) {
	return read(() => client.GET('/api/teams/{teamId}', team(teamId)));
}

export function update(teamId: string, body: Body<'/api/teams/{teamId}', 'put'>) {
	return write(() => client.PUT('/api/teams/{teamId}', { ...team(teamId), body }));
}

export function remove(teamId: string) {
	return write(() => client.DELETE('/api/teams/{teamId}', team(teamId)), {
		failure: 'Could not delete the team, try again.'
	});
}

export function members(teamId: string) {
	return read(() => client.GET('/api/teams/{teamId}/members', team(teamId)));
}

export function invite(teamId: string, body: Body<'/api/teams/{teamId}/members/invite', 'post'>) {
	return write(() => client.POST('/api/teams/{teamId}/members/invite', { ...team(teamId), body }), {
		failure: 'Could not send the invitation, try again.'
	});
}

export function setRole(teamId: string, userId: string, roleFlags: number) {
	return write(() =>
		client.PUT('/api/teams/{teamId}/members/{userId}', {
			params: { path: { teamId, userId } },
			body: { role_flags: roleFlags }
		})
	);
}

export function removeMember(teamId: string, userId: string) {
	return write(
		() => client.DELETE('/api/teams/{teamId}/members/{userId}', { params: { path: { teamId, userId } } }),
		{ failure: 'Could not remove the member, try again.' }
	);
}

export function uploadImage(
	teamId: string,
	kind: TeamImage,
	file: File,
	onProgress?: (sent: number, total: number) => void
) {
	const form = new FormData();
	form.append('file', file);
	const path = kind === 'avatar' ? '/api/teams/{teamId}/avatar' : '/api/teams/{teamId}/banner';
	return write(() => upload(path, { teamId }, form, onProgress), {
		failure: 'Could not upload the picture, try again.'
	});
}
