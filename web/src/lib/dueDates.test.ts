import { describe, expect, it } from 'vitest';
import { dueDay, dueState, formatDay, isDay, localDay } from './dueDates';

// West of Greenwich, where midnight UTC is still the day before: a due date read
// in the browser's zone would show a day too early here.
process.env.TZ = 'America/Los_Angeles';

describe('the form of a due day', () => {
	const cases: [string, boolean][] = [
		['2025-03-14', true],
		['2024-02-29', true],
		['2000-02-29', true],
		['0000-02-29', true],
		['9999-12-31', true],
		['2025-02-29', false],
		['1900-02-29', false],
		['0100-02-29', false],
		['2025-02-30', false],
		['2025-04-31', false],
		['2025-13-01', false],
		['2025-00-10', false],
		['2025-01-00', false],
		['2025-2-3', false],
		['12025-01-01', false],
		[' 2025-03-14', false],
		['2025-03-14T00:00:00Z', false],
		['next week', false],
		['', false]
	];
	it.each(cases)('%s is a day: %s', (text, want) => {
		expect(isDay(text)).toBe(want);
	});
});

describe('the day of a stored due date', () => {
	it('is the UTC day, in any zone', () => {
		expect(new Date('2025-03-14T00:00:00Z').getDate()).toBe(13); // the zone is in force
		expect(dueDay('2025-03-14T00:00:00Z')).toBe('2025-03-14');
		expect(dueDay('2024-12-31T00:00:00Z')).toBe('2024-12-31');
		expect(dueDay('0050-06-01T00:00:00Z')).toBe('0050-06-01');
	});

	it('is empty without one', () => {
		expect(dueDay(undefined)).toBe('');
		expect(dueDay(null)).toBe('');
		expect(dueDay('not a time')).toBe('');
	});

	it('reads as that day', () => {
		expect(formatDay(dueDay('2025-03-14T00:00:00Z'), 'en-GB')).toBe('14 Mar 2025');
		expect(formatDay('2025-02-30', 'en-GB')).toBe('');
	});
});

describe('today and the due day', () => {
	it("is the person's own calendar day", () => {
		// 23:30 on 13 March here is already 14 March in UTC.
		const lateEvening = new Date(2025, 2, 13, 23, 30);
		expect(lateEvening.toISOString().slice(0, 10)).toBe('2025-03-14');
		expect(localDay(lateEvening)).toBe('2025-03-13');
	});

	const cases: [string, string, string | null][] = [
		['2025-03-12', '2025-03-13', 'overdue'],
		['2024-12-31', '2025-01-01', 'overdue'],
		['2025-03-13', '2025-03-13', 'today'],
		['2025-03-14', '2025-03-13', 'soon'],
		['2025-03-01', '2025-02-27', 'soon'],
		['2024-03-01', '2024-02-27', 'later'],
		['2025-03-16', '2025-03-13', 'later'],
		['', '2025-03-13', null]
	];
	it.each(cases)('due %s, today %s: %s', (day, today, want) => {
		expect(dueState(day, today)).toBe(want);
	});
});
