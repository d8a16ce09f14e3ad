import { list } from '$api/events';
import { currentMonth, monthText, parseMonth } from '$lib/calendar';

export async function load({ params, url, depends }) {
	depends('app:events');
	const month = parseMonth(url.searchParams.get('month')) ?? currentMonth();
	return { month, events: await list({ kind: 'project', projectId: params.projectId }, monthText(month)) };
}
