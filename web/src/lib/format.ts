// Times as people read them, in the browser's language and zone.

/** A day and time such as "12 Mar 2025, 14:05"; '' for a text that is no time. */
export function formatDateTime(iso: string): string {
	const d = new Date(iso);
	if (Number.isNaN(d.getTime())) return '';
	return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}
