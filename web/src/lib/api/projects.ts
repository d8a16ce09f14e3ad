// Projects of teams and personal ones, and their members with role overrides.

import { client, read, write } from './client';
import { earlyFetch } from './early';
import type { Body, Data } from './types';

export type ProjectSummary = Data<'/api/projects', 'get'>[number];
export type TeamProject = Data<'/api/teams/{teamId}/projects', 'get'>[number];
export type Project = Data<'/api/projects/{projectId}', 'get'>;
export type ProjectMember = Data<'/api/projects/{projectId}/members', 'get'>[number];
export type NewProject = Body<'/api/projects', 'post'>;

const project = (projectId: string) => ({ params: { path: { projectId } } });

/** Every project the caller reaches: his teams' projects, then personal ones. */
export function list() {
	return read(() => client.GET('/api/projects'));
}

export function listOfTeam(teamId: string) {
	return read(() => client.GET('/api/teams/{teamId}/projects', { params: { path: { teamId } } }));
}

export function createPersonal(body: NewProject) {
	return write(() => client.POST('/api/projects', { body }), { failure: 'Could not create the project, try again.' });
}

export function createInTeam(teamId: string, body: NewProject) {
	return write(() => client.POST('/api/teams/{teamId}/projects', { params: { path: { teamId } }, body }), {
		failure: 'Could not create the project, try again.'
	});
}

export function get(projectId: string) {
	const path = `/api/projects/${projectId}`;
	return read(() => client.GET('/api/projects/{projectId}', { ...project(projectId), fetch: earlyFetch(path) }));
}

export function update(projectId: string, body: Body<'/api/projects/{projectId}', 'put'>) {
	return write(() => client.PUT('/api/projects/{projectId}', { ...project(projectId), body }));
}

/** Archives the project, or takes it out of the archive: the server toggles. */
export function toggleArchive(projectId: string) {
	return write(() => client.PUT('/api/projects/{projectId}/archive', project(projectId)));
}

export function remove(projectId: string) {
	return write(() => client.DELETE('/api/projects/{projectId}', project(projectId)), {
		failure: 'Could not delete the project, try again.'
	});
}

export function members(projectId: string) {
	return read(() => client.GET('/api/projects/{projectId}/members', project(projectId)));
}

export function addMember(projectId: string, userId: string, roleFlags: number) {
	return write(() =>
		client.POST('/api/projects/{projectId}/members', {
			...project(projectId),
			body: { user_id: userId, role_flags: roleFlags }
		})
	);
}

export function setMemberRole(projectId: string, userId: string, roleFlags: number) {
	return write(() =>
		client.PUT('/api/projects/{projectId}/members/{userId}', {
			params: { path: { projectId, userId } },
			body: { role_flags: roleFlags }
		})
	);
}

export function removeMember(projectId: string, userId: string) {
	return write(
		() => client.DELETE('/api/projects/{projectId}/members/{userId}', { params: { path: { projectId, userId } } }),
		{ failure: 'Could not remove the member, try again.' }
	);
}
