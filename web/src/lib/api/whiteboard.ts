// A project's whiteboard: the saved drawing and the address of its socket.

import { client, read, write } from './client';
import { liveAddress } from './live';
import type { Data } from './types';

export type SavedWhiteboard = Data<'/api/projects/{projectId}/whiteboard', 'get'>;

const project = (projectId: string) => ({ params: { path: { projectId } } });

export function load(projectId: string) {
	return read(() => client.GET('/api/projects/{projectId}/whiteboard', project(projectId)), {
		failure: 'Could not load the drawing, try again.'
	});
}

export function save(projectId: string, data: string) {
	return write(() => client.PUT('/api/projects/{projectId}/whiteboard', { ...project(projectId), body: { data } }), {
		failure: 'Could not save the drawing, try again.'
	});
}

/** The address function of the project's whiteboard socket, under the person's name. */
export function whiteboardAddress(projectId: string, name: string) {
	return liveAddress('/ws/whiteboard/{id}', projectId, { name });
}
