import { list } from '$api/docs';

export async function load({ params, depends }) {
	depends('app:docs');
	return { docs: await list(params.teamId) };
}
