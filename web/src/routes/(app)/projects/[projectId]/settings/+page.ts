import { members } from '$api/projects';

export async function load({ params, depends }) {
	depends('app:project-members');
	return { members: await members(params.projectId) };
}
