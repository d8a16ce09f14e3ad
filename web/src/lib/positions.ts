// The order of a board and the positions that put a card or a column where the
// person drops it.
//
// The server stores the positions a client sends and never renumbers anything: a
// move sets one card's (or one column's) position and leaves its neighbours as
// they are. The board reads cards in ascending position, cards of equal position
// oldest first (by id); columns in ascending position only, so columns of equal
// position have no order the client can rely on. To put an item between two
// others the client picks a position that sorts there, and when no such number is
// free it also moves the fewest neighbours needed to make room.

export interface Placed {
	id: string;
	position: number;
}

/** How items of equal position are ordered: by id (cards), or not at all (columns). */
export type Ties = 'id' | 'none';

export interface Placement {
	id: string;
	position: number;
}

/** The board's order of cards: position, then id. */
export function compareCards(a: Placed, b: Placed): number {
	if (a.position !== b.position) return a.position < b.position ? -1 : 1;
	return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/**
 * The order in which columns are shown. The server gives equal positions in no
 * particular order; the id keeps the view steady, and moves never rely on it.
 */
export const compareColumns = compareCards;

function after(a: Placed, b: Placed, ties: Ties): boolean {
	return ties === 'id' ? compareCards(a, b) > 0 : a.position > b.position;
}

/**
 * The positions to set so that `moving` comes at `index` of `others` (the list it
 * joins, in the board's order, without `moving` itself). The first placement is
 * `moving`'s own; any others are neighbours moved to make room, each to a new
 * position. Applying all of them and sorting gives `others` with `moving` at index.
 */
export function place(others: readonly Placed[], moving: Placed, index: number, ties: Ties): Placement[] {
	const at = Math.max(0, Math.min(index, others.length));
	const prev = others[at - 1];
	const next = others[at];
	const fits = (position: number) => {
		const here = { id: moving.id, position };
		return (!prev || after(here, prev, ties)) && (!next || after(next, here, ties));
	};

	const candidates: number[] = [moving.position];
	if (!prev && !next) candidates.push(0);
	else if (!prev) candidates.push(next!.position - 1);
	else if (!next) candidates.push(prev.position + 1);
	else {
		// Halfway leaves room on both sides for the next move into this gap.
		candidates.push(prev.position + Math.floor((next.position - prev.position) / 2));
		candidates.push(prev.position, next.position);
	}
	const free = candidates.find(fits);
	if (free !== undefined) return [{ id: moving.id, position: free }];

	// No room: both neighbours exist and are too close. Either the cards from
	// `next` on move up, or those up to `prev` move down, whichever moves fewer.
	const up = makeRoom(others, at, 1, { id: moving.id, position: prev!.position + 1 }, ties);
	const down = makeRoom(others, at - 1, -1, { id: moving.id, position: next!.position - 1 }, ties);
	const chosen = down.length < up.length ? down : up;
	return [{ id: moving.id, position: chosen === up ? prev!.position + 1 : next!.position - 1 }, ...chosen];
}

// Walks from others[from] in direction step (1: later items, -1: earlier ones) and
// gives each item that no longer sorts beyond the previous one a position one
// further, until an item already does.
function makeRoom(others: readonly Placed[], from: number, step: 1 | -1, start: Placed, ties: Ties): Placement[] {
	const moved: Placement[] = [];
	let last = start;
	for (let i = from; i >= 0 && i < others.length; i += step) {
		const item = others[i]!;
		const beyond = step === 1 ? after(item, last, ties) : after(last, item, ties);
		if (beyond) break;
		last = { id: item.id, position: last.position + step };
		moved.push(last);
	}
	return moved;
}

/**
 * The position that puts a newly made item last of `others` (in order, without
 * it), or null when it sorts last already. An item gets the number of items its
 * list held when it was made, which is not always beyond the others: a list that
 * items have left, or whose items were moved there, can have higher positions.
 */
export function appendPosition(others: readonly Placed[], item: Placed, ties: Ties): number | null {
	const last = others[others.length - 1];
	if (!last || after(item, last, ties)) return null;
	return last.position + 1;
}
