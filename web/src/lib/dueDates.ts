// A card's due date is a calendar day, which the server keeps as midnight UTC of
// that day. The day is read from the UTC parts of that time: read in the browser's
// zone, a card due on the 14th would show the 13th everywhere west of Greenwich.
// "Today" is the person's own day, from his clock and zone.

/** The form the server accepts and the date picker gives: YYYY-MM-DD. */
const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

function daysInMonth(year: number, month: number): number {
	if (month === 2) return year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0) ? 29 : 28;
	return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

/** Whether text is a real calendar day written YYYY-MM-DD, as the server requires. */
export function isDay(text: string): boolean {
	const m = DAY.exec(text);
	if (!m) return false;
	const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
	return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

/** The day of a stored due date as YYYY-MM-DD; '' when there is none. */
export function dueDay(stored: string | null | undefined): string {
	if (!stored) return '';
	const t = new Date(stored);
	if (Number.isNaN(t.getTime())) return '';
	return `${pad(t.getUTCFullYear(), 4)}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
}

/** The person's own calendar day at the time now, as YYYY-MM-DD. */
export function localDay(now: Date): string {
	return `${pad(now.getFullYear(), 4)}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

// Days since 1970-01-01 of a YYYY-MM-DD day (setUTCFullYear, since Date.UTC reads
// the years 0 to 99 as 1900 to 1999).
function dayNumber(day: string): number {
	const m = DAY.exec(day)!;
	const t = new Date(0);
	t.setUTCFullYear(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
	return Math.round(t.getTime() / 86_400_000);
}

export type DueState = 'overdue' | 'today' | 'soon' | 'later';

/** How many days count as soon: today's card and the next two days' ones. */
const SOON_DAYS = 2;

/** Where a due day stands from today (both YYYY-MM-DD); null without a due day. */
export function dueState(day: string, today: string): DueState | null {
	if (!isDay(day) || !isDay(today)) return null;
	const ahead = dayNumber(day) - dayNumber(today);
	if (ahead < 0) return 'overdue';
	if (ahead === 0) return 'today';
	return ahead <= SOON_DAYS ? 'soon' : 'later';
}

// One formatter per language: making one is far slower than using it, and a board
// formats the day of every card.
const formats = new Map<string, Intl.DateTimeFormat>();

/** A due day (YYYY-MM-DD) as people read it, such as "14 Mar 2025" in British English. */
export function formatDay(day: string, locale?: string): string {
	if (!isDay(day)) return '';
	const key = locale ?? '';
	let format = formats.get(key);
	if (!format) {
		format = new Intl.DateTimeFormat(locale, { timeZone: 'UTC', day: 'numeric', month: 'short', year: 'numeric' });
		formats.set(key, format);
	}
	return format.format(new Date(dayNumber(day) * 86_400_000));
}
