import { afterEach, describe, expect, it } from 'vitest';
import {
	addMonths,
	currentMonth,
	dayTitle,
	eventColour,
	eventsByDay,
	monthGrid,
	monthOfDate,
	monthText,
	parseDate,
	parseMonth,
	todayText,
	weekdayNames
} from './calendar';

const zoneAtStart = process.env.TZ;

function inZone(zone: string) {
	// Node reads TZ again when it is assigned.
	process.env.TZ = zone;
}

afterEach(() => {
	if (zoneAtStart === undefined) delete process.env.TZ;
	else process.env.TZ = zoneAtStart;
});

describe('month texts', () => {
	it.each([
		[{ year: 2025, month: 3 }, '2025-03'],
		[{ year: 2025, month: 12 }, '2025-12'],
		[{ year: 987, month: 1 }, '0987-01']
	])('%o is listed as %s', (m, text) => {
		expect(monthText(m)).toBe(text);
		expect(parseMonth(text)).toEqual(m);
	});

	it.each(['', '2025-3', '2025-13', '2025-00', '25-03', '2025-03-01', '2025-03 ', '2025.03', null])(
		'%j is no month',
		(text) => {
			expect(parseMonth(text)).toBeNull();
		}
	);

	it.each([
		[{ year: 2025, month: 1 }, -1, { year: 2024, month: 12 }],
		[{ year: 2024, month: 12 }, 1, { year: 2025, month: 1 }],
		[{ year: 2025, month: 3 }, -15, { year: 2023, month: 12 }],
		[{ year: 2025, month: 11 }, 14, { year: 2027, month: 1 }],
		[{ year: 2025, month: 6 }, 0, { year: 2025, month: 6 }]
	])('%o moved by %i months is %o', (m, delta, expected) => {
		expect(addMonths(m, delta)).toEqual(expected);
	});
});

describe('day texts', () => {
	it.each([
		['2024-02-29', { year: 2024, month: 2, day: 29 }],
		['2000-02-29', { year: 2000, month: 2, day: 29 }],
		['2025-12-31', { year: 2025, month: 12, day: 31 }]
	])('%s is a day', (text, day) => {
		expect(parseDate(text)).toEqual(day);
	});

	it.each(['2025-02-29', '1900-02-29', '2025-04-31', '2025-3-1', '2025-03-00', '2025-03-01T10:00', 'soon'])(
		'%s is no day',
		(text) => {
			expect(parseDate(text)).toBeNull();
			expect(monthOfDate(text)).toBeNull();
		}
	);
});

describe('the month grid', () => {
	function flat(m: { year: number; month: number }, weekStart?: number) {
		return monthGrid(m, weekStart).flat();
	}

	it('March 2025 starting on Monday: from 24 February to 6 April, every day once', () => {
		const grid = monthGrid({ year: 2025, month: 3 });
		expect(grid).toHaveLength(6);
		expect(grid[0]![0]).toEqual({ date: '2025-02-24', day: 24, inMonth: false });
		expect(grid[0]![5]).toEqual({ date: '2025-03-01', day: 1, inMonth: true });
		expect(grid[5]![0]).toEqual({ date: '2025-03-31', day: 31, inMonth: true });
		expect(grid[5]![6]).toEqual({ date: '2025-04-06', day: 6, inMonth: false });
		const inMonth = grid.flat().filter((d) => d.inMonth).map((d) => d.day);
		expect(inMonth).toEqual(Array.from({ length: 31 }, (_, i) => i + 1));
	});

	it('February 2021, which starts on a Monday, fills exactly four weeks', () => {
		const days = flat({ year: 2021, month: 2 });
		expect(days).toHaveLength(28);
		expect(days.every((d) => d.inMonth)).toBe(true);
	});

	it('a leap February starting on Sunday', () => {
		const days = flat({ year: 2024, month: 2 }, 0);
		expect(days[0]!.date).toBe('2024-01-28');
		expect(days.filter((d) => d.inMonth).at(-1)!.date).toBe('2024-02-29');
		expect(days.at(-1)!.date).toBe('2024-03-02');
	});

	it('the weeks across a new year', () => {
		const days = flat({ year: 2024, month: 12 });
		expect(days[0]!.date).toBe('2024-11-25');
		expect(days.at(-1)!.date).toBe('2025-01-05');
		expect(days.at(-1)!.inMonth).toBe(false);
	});

	it.each(['Europe/Berlin', 'America/Sao_Paulo', 'Australia/Lord_Howe', 'Pacific/Kiritimati', 'America/Los_Angeles'])(
		'in %s the days around a change of clocks come once each and in order',
		(zone) => {
			inZone(zone);
			for (const m of [
				{ year: 2025, month: 3 },
				{ year: 2025, month: 10 },
				{ year: 2025, month: 11 },
				{ year: 2025, month: 4 }
			]) {
				const days = flat(m);
				for (let i = 1; i < days.length; i++) {
					const gap = Date.parse(days[i]!.date) - Date.parse(days[i - 1]!.date);
					expect(gap, `${days[i - 1]!.date} to ${days[i]!.date}`).toBe(86_400_000);
				}
				expect(days.length % 7).toBe(0);
			}
		}
	);

	it.each([0, 1, 6])('with weeks starting on day %i every row starts on that weekday', (weekStart) => {
		for (let month = 1; month <= 12; month++) {
			for (const week of monthGrid({ year: 2025, month }, weekStart)) {
				expect(new Date(week[0]!.date + 'T00:00:00Z').getUTCDay()).toBe(weekStart);
				expect(week.some((d) => d.inMonth)).toBe(true);
			}
		}
	});
});

describe('today in the browser zone', () => {
	// Late on 30 March 2025 in Greenwich: already the 31st east of it, still the
	// 30th in the Americas.
	const instant = new Date('2025-03-30T22:30:00Z');

	it.each([
		['Europe/Berlin', '2025-03-31', { year: 2025, month: 3 }],
		['Asia/Tokyo', '2025-03-31', { year: 2025, month: 3 }],
		['America/New_York', '2025-03-30', { year: 2025, month: 3 }],
		['UTC', '2025-03-30', { year: 2025, month: 3 }]
	])('in %s it is %s', (zone, day, month) => {
		inZone(zone);
		expect(todayText(instant)).toBe(day);
		expect(currentMonth(instant)).toEqual(month);
	});

	it('the first hours of a year in Auckland are still last year in Greenwich', () => {
		inZone('Pacific/Auckland');
		const newYear = new Date('2024-12-31T12:30:00Z');
		expect(todayText(newYear)).toBe('2025-01-01');
		expect(currentMonth(newYear)).toEqual({ year: 2025, month: 1 });
		expect(newYear.toISOString().slice(0, 10)).toBe('2024-12-31');
	});
});

describe('names', () => {
	it('weekdays in English from Monday and from Sunday', () => {
		expect(weekdayNames(1, 'short', 'en-GB')).toEqual(['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);
		expect(weekdayNames(0, 'long', 'en-US')[0]).toBe('Sunday');
	});

	it('a day title does not move with the zone', () => {
		inZone('America/Los_Angeles');
		expect(dayTitle('2025-03-01', 'en-GB')).toBe('Saturday, 1 March 2025');
		expect(dayTitle('not a day', 'en-GB')).toBe('not a day');
	});
});

describe('events of the days', () => {
	const ev = (date: string, time: string, title: string) => ({ date, time, title });

	it('groups by day, all-day events first, then by time and title', () => {
		const { days, undated } = eventsByDay([
			ev('2025-03-04', '14:00', 'Review'),
			ev('2025-03-04', '9:30', 'Standup'),
			ev('2025-03-04', '', 'Holiday'),
			ev('2025-03-05', '10:00', 'B'),
			ev('2025-03-05', '10:00', 'A'),
			ev('2025-03-7', '', 'Loose date'),
			ev('2025-03', '', 'Month only')
		]);
		expect(days.get('2025-03-04')!.map((e) => e.title)).toEqual(['Holiday', 'Standup', 'Review']);
		expect(days.get('2025-03-05')!.map((e) => e.title)).toEqual(['A', 'B']);
		expect(undated.map((e) => e.title)).toEqual(['Loose date', 'Month only']);
	});
});

describe('event colours', () => {
	it.each([
		['#3b5bdb', '#3b5bdb'],
		['#ABC', '#ABC'],
		['rebeccapurple', 'rebeccapurple'],
		[' red ', 'red'],
		['url(https://example.com/x)', null],
		['red; position: fixed', null],
		['var(--accent)', null],
		['', null],
		['#12345', null]
	])('%j shows as %j', (text, shown) => {
		expect(eventColour(text)).toBe(shown);
	});
});
