import { error, redirect } from '@sveltejs/kit';
import { get } from '$api/docs';

export async function load({ params, depends }) {
	depends('app:doc');
	const r = await get(params.docId);
	if (!r.ok) error(r.error.status || 503, r.error.message);
	// A doc's address names its own team.
	if (r.data.team_id !== params.teamId) redirect(307, `/teams/${r.data.team_id}/docs/${r.data.id}`);
	return { doc: r.data };
}
