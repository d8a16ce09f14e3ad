import { members } from '$api/projects';
import { list as webhooks } from '$api/webhooks';

export async function load({ params, depends }) {
	depends('app:project-members', 'app:project-webhooks');
	const [people, hooks] = await Promise.all([members(params.projectId), webhooks(params.projectId)]);
	return { members: people, webhooks: hooks };
}
