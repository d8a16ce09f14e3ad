// The signed-in person's inbox: notifications of card assignments, team
// invitations and due dates, marked read one by one or all at once, and deleted.

import { client, read, write } from './client';
import type { Data } from './types';

export type Notification = Data<'/api/notifications', 'get'>[number];

const notification = (notifId: string) => ({ params: { path: { notifId } } });

/** Every notification of the caller, newest first. */
export function list() {
	return read(() => client.GET('/api/notifications'));
}

/** Only the unread ones, newest first. */
export function listUnread() {
	return read(() => client.GET('/api/notifications', { params: { query: { read: 'false' } } }));
}

export function markRead(notifId: string) {
	return write(() => client.PUT('/api/notifications/{notifId}/read', notification(notifId)));
}

export function markAllRead() {
	return write(() => client.PUT('/api/notifications/read-all'));
}

export function remove(notifId: string) {
	return write(() => client.DELETE('/api/notifications/{notifId}', notification(notifId)), {
		failure: 'Could not delete the notification, try again.'
	});
}
