import { error } from '@sveltejs/kit';
import { get } from '$api/teams';

// The team, for this page and every page below it (chat, docs, calendar, files).
// Changes to it call invalidate('app:team').
export async function load({ params, depends }) {
	depends('app:team');
	const r = await get(params.teamId);
	if (!r.ok) error(r.error.status || 503, r.error.message);
	return { team: r.data };
}
