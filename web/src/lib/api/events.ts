// Calendar events of teams and projects.

import { client, read, write } from './client';
import type { Body, Data } from './types';

export type CalendarEvent = Data<'/api/events/{eventId}', 'put'>;
export type EventFields = Body<'/api/teams/{teamId}/events', 'post'>;
export type EventChanges = Body<'/api/events/{eventId}', 'put'>;

/** Whose calendar: a team's or a project's. */
export type Calendar = { kind: 'team'; teamId: string } | { kind: 'project'; projectId: string };

/** The events of one month (YYYY-MM) of the calendar, earliest date first. */
export function list(cal: Calendar, month: string) {
	const query = { month };
	if (cal.kind === 'team') {
		return read(() =>
			client.GET('/api/teams/{teamId}/events', { params: { path: { teamId: cal.teamId }, query } })
		);
	}
	return read(() =>
		client.GET('/api/projects/{projectId}/events', { params: { path: { projectId: cal.projectId }, query } })
	);
}

export function create(cal: Calendar, body: EventFields) {
	const failure = { failure: 'Could not add the event, try again.' };
	if (cal.kind === 'team') {
		return write(() => client.POST('/api/teams/{teamId}/events', { params: { path: { teamId: cal.teamId } }, body }), failure);
	}
	return write(
		() => client.POST('/api/projects/{projectId}/events', { params: { path: { projectId: cal.projectId } }, body }),
		failure
	);
}

/** Changes an event; an empty text leaves its field as it is. */
export function update(eventId: string, body: EventChanges) {
	return write(() => client.PUT('/api/events/{eventId}', { params: { path: { eventId } }, body }));
}

export function remove(eventId: string) {
	return write(() => client.DELETE('/api/events/{eventId}', { params: { path: { eventId } } }), {
		failure: 'Could not delete the event, try again.'
	});
}
