import { describe, expect, it } from 'vitest';
import { hasRole, roleName, RoleAdmin, RoleEditor, RoleOwner } from './roles';

// Stored values outside the four constants are possible (the server stores what it
// is given); the controls shown must follow the server's own reading of them.
describe.each([
	{ flags: 0, name: 'Viewer', editor: false, admin: false, owner: false },
	{ flags: 1, name: 'Viewer', editor: false, admin: false, owner: false },
	{ flags: 2, name: 'Editor', editor: true, admin: false, owner: false },
	{ flags: 3, name: 'Editor', editor: true, admin: false, owner: false },
	{ flags: 5, name: 'Admin', editor: true, admin: true, owner: false },
	{ flags: 6, name: 'Admin', editor: true, admin: true, owner: false },
	{ flags: 8, name: 'Owner', editor: true, admin: true, owner: true },
	{ flags: 12, name: 'Owner', editor: true, admin: true, owner: true },
	{ flags: 16, name: 'Viewer', editor: true, admin: true, owner: true },
	{ flags: -1, name: 'Owner', editor: false, admin: false, owner: false }
])('flags $flags', ({ flags, name, editor, admin, owner }) => {
	it(`is named ${name} and ranks as the server ranks it`, () => {
		expect(roleName(flags)).toBe(name);
		expect([hasRole(flags, RoleEditor), hasRole(flags, RoleAdmin), hasRole(flags, RoleOwner)]).toEqual([
			editor,
			admin,
			owner
		]);
	});
});
