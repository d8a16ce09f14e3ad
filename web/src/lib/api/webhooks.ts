// The webhooks of a project: registered with a name, a target address, a type and
// an optional secret (kept by the server only as a digest), switched on and off,
// deleted.

import { client, read, write } from './client';
import type { Body, Data } from './types';

export type Webhook = Data<'/api/projects/{projectId}/webhooks', 'get'>[number];
export type NewWebhook = Body<'/api/projects/{projectId}/webhooks', 'post'>;

const webhook = (webhookId: string) => ({ params: { path: { webhookId } } });

/** A project's webhooks, newest first. */
export function list(projectId: string) {
	return read(() => client.GET('/api/projects/{projectId}/webhooks', { params: { path: { projectId } } }));
}

export function create(projectId: string, body: NewWebhook) {
	return write(() => client.POST('/api/projects/{projectId}/webhooks', { params: { path: { projectId } }, body }), {
		failure: 'Could not create the webhook, try again.'
	});
}

/** Switches the webhook between active and inactive; the answer is the webhook as stored. */
export function toggle(webhookId: string) {
	return write(() => client.PUT('/api/webhooks/{webhookId}/toggle', webhook(webhookId)));
}

export function remove(webhookId: string) {
	return write(() => client.DELETE('/api/webhooks/{webhookId}', webhook(webhookId)), {
		failure: 'Could not delete the webhook, try again.'
	});
}
