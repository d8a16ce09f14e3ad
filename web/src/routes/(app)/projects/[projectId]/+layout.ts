import { error } from '@sveltejs/kit';
import { get } from '$api/projects';

// The project, for its board and every page below it (whiteboard, calendar, files,
// settings). Changes to it call invalidate('app:project').
export async function load({ params, depends }) {
	depends('app:project');
	const r = await get(params.projectId);
	if (!r.ok) error(r.error.status || 503, r.error.message);
	return { project: r.data };
}
