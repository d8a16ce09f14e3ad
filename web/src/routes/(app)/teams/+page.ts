import { list } from '$api/teams';

export async function load({ depends }) {
	depends('app:teams');
	return { teams: await list() };
}
