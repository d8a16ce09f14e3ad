import { list } from '$api/notifications';
import { list as listTeams } from '$api/teams';

// The notifications, and the caller's teams to which invitations lead.
export async function load({ depends }) {
	depends('app:inbox');
	const [notifications, teams] = await Promise.all([list(), listTeams()]);
	return { notifications, teams };
}
