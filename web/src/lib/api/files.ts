// The file areas of projects, teams and of the signed-in person: levels of
// folders and files, new folders, uploads with their progress, downloads and
// deletion of any entry by its id.

import { client, read, upload, write } from './client';
import type { Data } from './types';
import { failed, type Result } from './result';
import { multipartForm } from './multipart';
import { folderTrail, type Crumb } from '$lib/files';

export type FileEntry = Data<'/api/users/me/files', 'get'>[number];

/** Whose file area. */
export type FileArea = { kind: 'project'; projectId: string } | { kind: 'team'; teamId: string } | { kind: 'user' };

// A parent that is no id asks for every entry of the area, at every depth.
const EVERY_LEVEL = 'all';

function listLevel(area: FileArea, parent: string) {
	const query = { parent_id: parent };
	switch (area.kind) {
		case 'project':
			return read(() =>
				client.GET('/api/projects/{projectId}/files', { params: { path: { projectId: area.projectId }, query } })
			);
		case 'team':
			return read(() => client.GET('/api/teams/{teamId}/files', { params: { path: { teamId: area.teamId }, query } }));
		case 'user':
			return read(() => client.GET('/api/users/me/files', { params: { query } }));
	}
}

/** The entries of one folder (the top level when folderId is empty): folders first, then files, each by name. */
export function list(area: FileArea, folderId = '') {
	return listLevel(area, folderId);
}

/** Every entry of the area, at every depth. */
export function listEverything(area: FileArea) {
	return listLevel(area, EVERY_LEVEL);
}

export function createFolder(area: FileArea, name: string, folderId = '') {
	const body = { name, parent_id: folderId };
	const failure = { failure: 'Could not make the folder, try again.' };
	switch (area.kind) {
		case 'project':
			return write(
				() => client.POST('/api/projects/{projectId}/files/folder', { params: { path: { projectId: area.projectId } }, body }),
				failure
			);
		case 'team':
			return write(
				() => client.POST('/api/teams/{teamId}/files/folder', { params: { path: { teamId: area.teamId } }, body }),
				failure
			);
		case 'user':
			return write(() => client.POST('/api/users/me/files/folder', { body }), failure);
	}
}

/** Uploads one file into a folder (the top level when folderId is empty), reporting its progress. */
export function uploadFile(
	area: FileArea,
	file: File,
	folderId = '',
	onProgress?: (sent: number, total: number) => void
) {
	const form = multipartForm(folderId ? [['parent_id', folderId]] : [], 'file', file, file.name);
	const failure = { failure: `Could not upload ${file.name}, try again.` };
	switch (area.kind) {
		case 'project':
			return write(() => upload('/api/projects/{projectId}/files/upload', { projectId: area.projectId }, form, onProgress), failure);
		case 'team':
			return write(() => upload('/api/teams/{teamId}/files/upload', { teamId: area.teamId }, form, onProgress), failure);
		case 'user':
			return write(() => upload('/api/users/me/files/upload', {}, form, onProgress), failure);
	}
}

/** The bytes of an uploaded file. */
export function download(fileId: string) {
	return read(
		() => client.GET('/api/files/{fileId}/download', { params: { path: { fileId } }, parseAs: 'blob' }),
		{ failure: 'Could not download the file, try again.' }
	);
}

/** Deletes a file, or a folder with its direct entries. */
export function remove(fileId: string) {
	return write(() => client.DELETE('/api/files/{fileId}', { params: { path: { fileId } } }), {
		failure: 'Could not delete this, try again.'
	});
}

export interface Level {
	/** The folder shown, '' for the top level. */
	folderId: string;
	entries: Result<FileEntry[]>;
	/** The folders from the top down to the one shown (none at the top level). */
	trail: Result<Crumb[]>;
}

export const NO_SUCH_FOLDER = 'This folder is not there: it may have been deleted.';

/** What a file area's page shows of one folder: its entries and the way down to it. */
export async function loadLevel(area: FileArea, folderId: string): Promise<Level> {
	if (!folderId) return { folderId, entries: await list(area), trail: { ok: true, data: [] } };
	const [entries, everything] = await Promise.all([list(area, folderId), listEverything(area)]);
	if (!everything.ok) return { folderId, entries, trail: everything };
	const trail = folderTrail(everything.data, folderId);
	return { folderId, entries, trail: trail ? { ok: true, data: trail } : failed(404, NO_SUCH_FOLDER) };
}
