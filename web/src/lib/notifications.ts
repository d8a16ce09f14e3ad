// Where a notification leads. An assignment or a due date names its card and the
// card's project: the link opens that project's board with the card. An invitation
// names its team only in its text, so the team is found among the caller's teams by
// that name; a team made after the invitation cannot be the one it speaks of.

import { NO_TEAM } from './roles';

/** What a link needs to know of a notification. */
export interface NotificationLike {
	type: string;
	message: string;
	project_id: string;
	card_id: string;
	created_at: string;
}

/** What a link needs to know of one of the caller's teams. */
export interface TeamLike {
	id: string;
	name: string;
	created_at: string;
}

export interface Target {
	href: string;
	/** What the link opens: a card on its board, a project, a team, or the list of teams. */
	opens: 'card' | 'project' | 'team' | 'teams';
}

const NONE = NO_TEAM; // 24 zeros: the id the server writes for "not set"

const INVITE = /^You have been invited to team "(.*)"$/s;

/** The team name an invitation's text speaks of, or null for another text. */
export function invitedTeamName(message: string): string | null {
	return INVITE.exec(message)?.[1] ?? null;
}

function time(iso: string): number {
	const t = Date.parse(iso);
	return Number.isNaN(t) ? Number.NEGATIVE_INFINITY : t;
}

/**
 * The page a notification leads to, or null when it leads nowhere (an invitation
 * to a team the caller is no longer in).
 */
export function notificationTarget(n: NotificationLike, teams: readonly TeamLike[]): Target | null {
	const project = n.project_id && n.project_id !== NONE ? n.project_id : null;
	const card = n.card_id && n.card_id !== NONE ? n.card_id : null;
	if (project && card) {
		return { href: `/projects/${project}?card=${encodeURIComponent(card)}`, opens: 'card' };
	}
	if (project) return { href: `/projects/${project}`, opens: 'project' };

	const name = n.type === 'team_invite' ? invitedTeamName(n.message) : null;
	if (name === null) return null;
	const sent = time(n.created_at);
	const matching = teams.filter((t) => t.name === name && time(t.created_at) <= sent);
	if (matching.length === 1) return { href: `/teams/${matching[0]!.id}`, opens: 'team' };
	// Several teams of that name: the list of teams lets the person choose.
	if (matching.length > 1) return { href: '/teams', opens: 'teams' };
	return null;
}

/** A short name of a notification's kind. */
export function kindLabel(type: string): string {
	switch (type) {
		case 'assign':
			return 'Assigned';
		case 'team_invite':
			return 'Invitation';
		case 'due_soon':
			return 'Due soon';
		default:
			return 'Notice';
	}
}
