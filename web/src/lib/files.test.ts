import { describe, expect, it } from 'vitest';
import { eachLimited, folderTrail, formatSize } from './files';

describe('sizes', () => {
	it.each([
		[0, '0 bytes'],
		[1, '1 byte'],
		[1023, '1023 bytes'],
		[1024, '1 KB'],
		[1536, '1.5 KB'],
		[10 * 1024 - 1, '10 KB'],
		[1024 * 1024 - 1, '1 MB'],
		[4 * 1024 * 1024, '4 MB'],
		[5.25 * 1024 ** 3, '5.3 GB'],
		[-1, '']
	])('%i bytes read %s', (bytes, text) => {
		expect(formatSize(bytes)).toBe(text);
	});
});

describe('the path down to a folder', () => {
	const folder = (id: string, name: string, parent_id?: string) => ({ id, name, type: 'folder', parent_id });
	const entries = [
		folder('a', 'Projects'),
		folder('b', '2025', 'a'),
		folder('c', 'Q1 "draft"', 'b'),
		{ id: 'f', name: 'report.pdf', type: 'file', parent_id: 'c' },
		folder('orphan', 'Left behind', 'gone'),
		folder('x', 'Loop x', 'y'),
		folder('y', 'Loop y', 'x')
	];

	it('runs from the top down to the folder', () => {
		expect(folderTrail(entries, 'c')).toEqual([
			{ id: 'a', name: 'Projects' },
			{ id: 'b', name: '2025' },
			{ id: 'c', name: 'Q1 "draft"' }
		]);
		expect(folderTrail(entries, 'a')).toEqual([{ id: 'a', name: 'Projects' }]);
	});

	it.each([
		['an unknown id', 'nope'],
		['a file', 'f'],
		['a folder whose parent is gone', 'orphan'],
		['folders that name each other', 'x']
	])('is null for %s', (_, id) => {
		expect(folderTrail(entries, id)).toBeNull();
	});
});

describe('work on several items at once', () => {
	it('keeps at most the limit running and finishes every item', async () => {
		let running = 0;
		let most = 0;
		const done: number[] = [];
		await eachLimited([5, 1, 3, 2, 4, 0], 3, async (n) => {
			running++;
			most = Math.max(most, running);
			await new Promise((r) => setTimeout(r, n * 10));
			running--;
			done.push(n);
		});
		expect(most).toBe(3);
		expect([...done].sort()).toEqual([0, 1, 2, 3, 4, 5]);
		// The fourth item starts as soon as the shortest of the first three ends, so
		// it ends before the longest of them: no waiting for a whole batch.
		expect(done.indexOf(2)).toBeLessThan(done.indexOf(5));
	});

	it('does nothing for no items', async () => {
		let calls = 0;
		await eachLimited([], 3, async () => {
			calls++;
		});
		expect(calls).toBe(0);
	});
});
