import { list } from '$api/projects';

export async function load({ depends }) {
	depends('app:projects');
	return { projects: await list() };
}
