import { describe, expect, it } from 'vitest';
import { invitedTeamName, notificationTarget, type NotificationLike, type TeamLike } from './notifications';

const ZERO = '000000000000000000000000';
const P = 'aaaaaaaaaaaaaaaaaaaaaaaa';
const C = 'cccccccccccccccccccccccc';

function note(over: Partial<NotificationLike>): NotificationLike {
	return { type: 'assign', message: '', project_id: ZERO, card_id: ZERO, created_at: '2025-03-10T12:00:00Z', ...over };
}

function team(id: string, name: string, created_at = '2025-01-01T00:00:00Z'): TeamLike {
	return { id, name, created_at };
}

describe('invitedTeamName', () => {
	it.each([
		['You have been invited to team "Design"', 'Design'],
		['You have been invited to team "He said "hi""', 'He said "hi"'],
		['You have been invited to team ""', ''],
		['You have been invited to team "Two\nlines"', 'Two\nlines'],
		['You have been assigned to the task "Design"', null],
		['You have been invited to team Design', null]
	])('%j names %j', (message, name) => {
		expect(invitedTeamName(message)).toBe(name);
	});
});

describe('notificationTarget', () => {
	const invite = (name: string, created_at = '2025-03-10T12:00:00Z') =>
		note({ type: 'team_invite', message: `You have been invited to team "${name}"`, created_at });

	it.each([
		{ id: 'card of an assignment', n: note({ project_id: P, card_id: C }), href: `/projects/${P}?card=${C}` },
		{ id: 'card of a due date', n: note({ type: 'due_soon', project_id: P, card_id: C }), href: `/projects/${P}?card=${C}` },
		{ id: 'project without a card', n: note({ project_id: P }), href: `/projects/${P}` },
		{ id: 'empty ids count as unset', n: note({ project_id: '', card_id: '' }), href: null },
		{ id: 'unknown kind without ids', n: note({ type: 'other', message: 'You have been invited to team "Ops"' }), href: null }
	])('$id', ({ n, href }) => {
		expect(notificationTarget(n, [team('t1', 'Ops')])?.href ?? null).toBe(href);
	});

	it('finds the invitation team by its name among the caller teams', () => {
		const teams = [team('t1', 'Ops'), team('t2', 'Design'), team('t3', 'design')];
		expect(notificationTarget(invite('Design'), teams)).toEqual({ href: '/teams/t2', opens: 'team' });
	});

	it('leaves out teams made after the invitation', () => {
		const teams = [team('old', 'Design', '2025-02-01T00:00:00Z'), team('new', 'Design', '2025-03-11T09:00:00Z')];
		expect(notificationTarget(invite('Design'), teams)?.href).toBe('/teams/old');
		// Made in the same second as the invitation: still a candidate.
		expect(notificationTarget(invite('Design', '2025-03-11T09:00:00Z'), teams)?.opens).toBe('teams');
	});

	it('sends to the list of teams when several teams carry the name, and nowhere when none does', () => {
		const twins = [team('a', 'Design'), team('b', 'Design')];
		expect(notificationTarget(invite('Design'), twins)).toEqual({ href: '/teams', opens: 'teams' });
		expect(notificationTarget(invite('Gone'), twins)).toBeNull();
	});
});
