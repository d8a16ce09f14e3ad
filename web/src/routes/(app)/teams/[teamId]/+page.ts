import { members } from '$api/teams';
import { listOfTeam } from '$api/projects';

export async function load({ params, depends }) {
	depends('app:team-members', 'app:team-projects');
	const [people, projects] = await Promise.all([members(params.teamId), listOfTeam(params.teamId)]);
	return { members: people, projects };
}
