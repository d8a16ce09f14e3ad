// Role flags of team and project memberships, as the server reads them: checks
// compare the stored integer as a rank, names test its bits.

export const RoleViewer = 1;
export const RoleEditor = 2;
export const RoleAdmin = 4;
export const RoleOwner = 8;

/** The roles a person can give, in rank order. */
export const ROLES = [
	{ flags: RoleViewer, name: 'Viewer' },
	{ flags: RoleEditor, name: 'Editor' },
	{ flags: RoleAdmin, name: 'Admin' },
	{ flags: RoleOwner, name: 'Owner' }
] as const;

/** Whether flags satisfy a requirement: a numeric comparison, as the server makes. */
export function hasRole(flags: number, required: number): boolean {
	return flags >= required;
}

/** The name the server shows for flags. */
export function roleName(flags: number): string {
	if (flags & RoleOwner) return 'Owner';
	if (flags & RoleAdmin) return 'Admin';
	if (flags & RoleEditor) return 'Editor';
	return 'Viewer';
}

/** The id the server gives a project that belongs to no team. */
export const NO_TEAM = '000000000000000000000000';

export function isPersonal(project: { team_id: string }): boolean {
	return project.team_id === NO_TEAM;
}
