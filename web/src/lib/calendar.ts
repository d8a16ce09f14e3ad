// The month view of a calendar: months as YYYY-MM texts (what the event lists are
// filtered by), days as YYYY-MM-DD texts (what an event's date holds), and the
// grid of weeks that shows a month.
//
// Dates here are calendar days, not instants: the arithmetic runs on UTC dates,
// where every day has 24 hours, so a change to or from summer time in the
// browser's zone never skips or repeats a day. Only "today" depends on the zone,
// and it is read from the local clock, never from toISOString (which is UTC and
// gives yesterday or tomorrow for a good part of the day far from Greenwich).

export interface Month {
	year: number;
	/** 1 to 12. */
	month: number;
}

export interface Day {
	/** YYYY-MM-DD. */
	date: string;
	/** Day of the month, 1 to 31. */
	day: number;
	/** Whether the day lies in the month the grid shows (the others fill its first and last week). */
	inMonth: boolean;
}

const MONTH_TEXT = /^(\d{4})-(\d{2})$/;
const DATE_TEXT = /^(\d{4})-(\d{2})-(\d{2})$/;

function pad(n: number, width: number): string {
	return String(n).padStart(width, '0');
}

/** The month's text as the event lists take it: 2025-03. */
export function monthText(m: Month): string {
	return `${pad(m.year, 4)}-${pad(m.month, 2)}`;
}

/** A YYYY-MM text as a month; null for anything else (2025-3, 2025-13, 25-03). */
export function parseMonth(text: string | null | undefined): Month | null {
	const found = MONTH_TEXT.exec(text ?? '');
	if (!found) return null;
	const year = Number(found[1]);
	const month = Number(found[2]);
	if (month < 1 || month > 12) return null;
	return { year, month };
}

/** The month delta months after m (before it when negative). */
export function addMonths(m: Month, delta: number): Month {
	const index = m.year * 12 + (m.month - 1) + delta;
	return { year: Math.floor(index / 12), month: (((index % 12) + 12) % 12) + 1 };
}

/** The number of days of a month, leap years counted. */
export function daysInMonth(m: Month): number {
	// Day 0 of the next month is the last day of this one.
	return utcDate(m.year, m.month + 1, 0).getUTCDate();
}

function utcDate(year: number, month: number, day: number): Date {
	const d = new Date(0);
	// setUTCFullYear, unlike Date.UTC, takes years below 100 as they are.
	d.setUTCFullYear(year, month - 1, day);
	return d;
}

function dayText(d: Date): string {
	return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1, 2)}-${pad(d.getUTCDate(), 2)}`;
}

/** A YYYY-MM-DD text that names a real day; null for anything else (2025-02-30, 2025-3-1). */
export function parseDate(text: string): { year: number; month: number; day: number } | null {
	const found = DATE_TEXT.exec(text);
	if (!found) return null;
	const [year, month, day] = [Number(found[1]), Number(found[2]), Number(found[3])];
	if (month < 1 || month > 12 || day < 1 || day > daysInMonth({ year, month })) return null;
	return { year, month, day };
}

/** The month a YYYY-MM-DD text lies in; null when it names no real day. */
export function monthOfDate(text: string): Month | null {
	const d = parseDate(text);
	return d ? { year: d.year, month: d.month } : null;
}

/** The day that it is now in the browser's zone, as YYYY-MM-DD. */
export function todayText(now: Date = new Date()): string {
	return `${pad(now.getFullYear(), 4)}-${pad(now.getMonth() + 1, 2)}-${pad(now.getDate(), 2)}`;
}

/** The month that it is now in the browser's zone. */
export function currentMonth(now: Date = new Date()): Month {
	return { year: now.getFullYear(), month: now.getMonth() + 1 };
}

/**
 * The weeks that show month m, each of seven days, starting on weekStart
 * (0 Sunday, 1 Monday, ... 6 Saturday): the first week holds the month's first
 * day, the last its last day, and the days of the months around it fill them up.
 */
export function monthGrid(m: Month, weekStart = 1): Day[][] {
	const first = utcDate(m.year, m.month, 1);
	const lead = (first.getUTCDay() - weekStart + 7) % 7;
	const count = daysInMonth(m);
	const weeks = Math.ceil((lead + count) / 7);
	const grid: Day[][] = [];
	for (let w = 0; w < weeks; w++) {
		const week: Day[] = [];
		for (let i = 0; i < 7; i++) {
			const d = utcDate(m.year, m.month, 1 - lead + w * 7 + i);
			week.push({
				date: dayText(d),
				day: d.getUTCDate(),
				inMonth: d.getUTCMonth() + 1 === m.month && d.getUTCFullYear() === m.year
			});
		}
		grid.push(week);
	}
	return grid;
}

/** The names of the week's days from weekStart on, in the given language ('short' Mon, 'long' Monday). */
export function weekdayNames(weekStart = 1, width: 'short' | 'long' = 'short', locale?: string): string[] {
	const format = new Intl.DateTimeFormat(locale, { weekday: width, timeZone: 'UTC' });
	// 4 January 1970 was a Sunday.
	return Array.from({ length: 7 }, (_, i) => format.format(utcDate(1970, 1, 4 + ((weekStart + i) % 7))));
}

/** A month as people read it: "March 2025". */
export function monthTitle(m: Month, locale?: string): string {
	return new Intl.DateTimeFormat(locale, { month: 'long', year: 'numeric', timeZone: 'UTC' }).format(
		utcDate(m.year, m.month, 1)
	);
}

/** A YYYY-MM-DD day as people read it: "Friday 14 March 2025"; the text itself when it is no day. */
export function dayTitle(date: string, locale?: string): string {
	const d = parseDate(date);
	if (!d) return date;
	return new Intl.DateTimeFormat(locale, {
		weekday: 'long',
		day: 'numeric',
		month: 'long',
		year: 'numeric',
		timeZone: 'UTC'
	}).format(utcDate(d.year, d.month, d.day));
}

/**
 * The first day of the week in the browser's language (Monday in most of Europe,
 * Sunday in the United States); Monday where the browser does not tell.
 */
export function localWeekStart(locale?: string): number {
	try {
		const loc = new Intl.Locale(locale ?? new Intl.DateTimeFormat().resolvedOptions().locale) as Intl.Locale & {
			getWeekInfo?: () => { firstDay: number };
			weekInfo?: { firstDay: number };
		};
		const firstDay = loc.getWeekInfo?.().firstDay ?? loc.weekInfo?.firstDay;
		// Intl counts 1 Monday ... 7 Sunday.
		if (firstDay && firstDay >= 1 && firstDay <= 7) return firstDay % 7;
	} catch {
		// an unknown language: the default below
	}
	return 1;
}

export interface Dated {
	date: string;
	time: string;
	title: string;
}

/**
 * The events of each day (by their date text), each day's events in the order of
 * their time texts (those without a time first, as all-day events) and then of
 * their titles; events whose date names no real day go under `undated`, so that
 * the month view can still show them.
 */
export function eventsByDay<E extends Dated>(events: E[]): { days: Map<string, E[]>; undated: E[] } {
	const days = new Map<string, E[]>();
	const undated: E[] = [];
	for (const e of events) {
		if (!parseDate(e.date)) {
			undated.push(e);
			continue;
		}
		const list = days.get(e.date);
		if (list) list.push(e);
		else days.set(e.date, [e]);
	}
	for (const list of days.values()) list.sort(byTimeThenTitle);
	return { days, undated };
}

function byTimeThenTitle(a: Dated, b: Dated): number {
	if (a.time !== b.time) {
		if (!a.time) return -1;
		if (!b.time) return 1;
		return a.time.localeCompare(b.time, undefined, { numeric: true });
	}
	return a.title.localeCompare(b.title);
}

const HEX_COLOUR = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const NAMED_COLOUR = /^[a-z]{3,20}$/i;

/**
 * An event's colour fit for a style: a hex colour or a plain colour name as it
 * stands; null for any other text (the colour is free text, stored as sent).
 */
export function eventColour(text: string): string | null {
	const t = text.trim();
	return HEX_COLOUR.test(t) || NAMED_COLOUR.test(t) ? t : null;
}
