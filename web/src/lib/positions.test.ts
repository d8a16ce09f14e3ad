import { describe, expect, it } from 'vitest';
import { appendPosition, compareCards, compareColumns, place, type Placed, type Ties } from './positions';

// Items named by one letter; the id orders them as the server's ids do (by age).
function items(spec: string): Placed[] {
	return spec
		.trim()
		.split(/\s+/)
		.map((word) => {
			const m = /^([a-z])(-?\d+)$/.exec(word)!;
			return { id: m[1]!, position: Number(m[2]) };
		});
}

/** What the server holds after the placements: every item with its position. */
function applied(list: readonly Placed[], moving: Placed, placements: { id: string; position: number }[]): Placed[] {
	const set = new Map(placements.map((p) => [p.id, p.position]));
	return [...list, moving].map((it) => ({ id: it.id, position: set.get(it.id) ?? it.position }));
}

function sortedIds(list: Placed[], ties: Ties): string[] {
	return [...list].sort(ties === 'id' ? compareCards : compareColumns).map((it) => it.id);
}

/**
 * Checks one move: the order the server reads back equals the order the client
 * shows (others with moving at index); for columns, whose equal positions the
 * server gives in any order, no placed item may share a position with a neighbour.
 */
function checkMove(others: Placed[], moving: Placed, index: number, ties: Ties) {
	const placements = place(others, moving, index, ties);
	expect(placements[0]!.id).toBe(moving.id);
	const wanted = others.map((it) => it.id);
	wanted.splice(index, 0, moving.id);
	const after = applied(others, moving, placements);
	expect(sortedIds(after, ties)).toEqual(wanted);
	if (ties === 'none') {
		const byId = new Map(after.map((it) => [it.id, it.position]));
		const touched = new Set(placements.map((p) => p.id));
		for (let i = 1; i < wanted.length; i++) {
			const [a, b] = [wanted[i - 1]!, wanted[i]!];
			if (touched.has(a) || touched.has(b)) expect(byId.get(a)!).toBeLessThan(byId.get(b)!);
		}
	}
	// A neighbour moved to make room gets a new position, never the one it had.
	for (const p of placements.slice(1)) expect(others.find((it) => it.id === p.id)!.position).not.toBe(p.position);
	return placements;
}

const COLUMNS: Record<string, string> = {
	'dense, oldest first': 'a0 b1 c2 d3 e4',
	'dense, reordered': 'd0 b1 e2 a3 c4',
	'all at 0': 'a0 b0 c0 d0',
	'gaps and a repeat': 'c0 a5 b5 e6 d20',
	'below 0': 'e-3 a-2 d-1 b0',
	'one card': 'a7'
};

describe('moving a card', () => {
	for (const [name, spec] of Object.entries(COLUMNS)) {
		for (const ties of ['id', 'none'] as const) {
			it(`within a column: ${name} (${ties === 'id' ? 'cards' : 'columns'})`, () => {
				const column = items(spec).sort(compareCards);
				for (const moving of column) {
					const others = column.filter((it) => it !== moving);
					for (let index = 0; index <= others.length; index++) checkMove(others, moving, index, ties);
				}
			});

			it(`into another column: ${name} (${ties === 'id' ? 'cards' : 'columns'})`, () => {
				const column = items(spec).sort(compareCards);
				for (const moving of items('f0 g3 z9')) {
					for (let index = 0; index <= column.length; index++) checkMove(column, moving, index, ties);
				}
			});
		}
	}

	it('into an empty column keeps its position', () => {
		expect(place([], { id: 'a', position: 4 }, 0, 'id')).toEqual([{ id: 'a', position: 4 }]);
	});

	it('within a dense column of cards moves that card alone', () => {
		const column = items('a0 b1 c2 d3 e4');
		for (const moving of column) {
			const others = column.filter((it) => it !== moving);
			for (let index = 0; index <= others.length; index++) {
				expect(place(others, moving, index, 'id'), `${moving.id} to ${index}`).toHaveLength(1);
			}
		}
	});

	const cases: [string, string, string, number, Ties, string][] = [
		// name, others, moving, index, ties, placements
		['to the top goes below the first', 'a0 b1 c2', 'd3', 0, 'id', 'd-1'],
		['to the end goes beyond the last', 'a0 b1 c2', 'd0', 3, 'id', 'd3'],
		['into a gap keeps a position that fits', 'a0 b8', 'c3', 1, 'id', 'c3'],
		['into a wide gap takes its middle', 'a0 b8', 'c30', 1, 'id', 'c4'],
		['between equals of older and younger', 'a0 c0', 'b5', 1, 'id', 'b0'],
		['between cards tied at 0, the later side makes room', 'b0 c0 d0', 'a9', 2, 'id', 'a1 d2'],
		['a column between tied columns', 'a0 b0', 'c1', 1, 'none', 'c1 b2'],
		['a column makes room on the side with fewer', 'a0 b1 c2 d3', 'e4', 1, 'none', 'e0 a-1'],
		['a column to the front of one tied pair', 'a0 b0 c1', 'd2', 0, 'none', 'd-1']
	];
	for (const [name, others, moving, index, ties, want] of cases) {
		it(name, () => {
			const got = checkMove(items(others), items(moving)[0]!, index, ties);
			expect(got).toEqual(items(want));
		});
	}
});

describe('a newly made item', () => {
	const cases: [string, string, string, Ties, number | null][] = [
		['made last stays', 'a0 b1', 'c2', 'id', null],
		['tied with the last but younger stays', 'a0 b1', 'c1', 'id', null],
		['behind cards moved in goes beyond them', 'a0 b7', 'c2', 'id', 8],
		['a column tied with the last goes beyond it', 'a0 b1', 'c1', 'none', 2],
		['the first of its list stays', '', 'a0', 'id', null]
	];
	for (const [name, others, item, ties, want] of cases) {
		it(name, () => {
			const list = others ? items(others) : [];
			const made = items(item)[0]!;
			const position = appendPosition(list, made, ties);
			expect(position).toBe(want);
			if (position !== null) {
				expect(sortedIds(applied(list, made, [{ id: made.id, position }]), ties).at(-1)).toBe(made.id);
			}
		});
	}
});
