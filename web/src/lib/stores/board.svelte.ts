// The board of one project as the page shows it: its columns in order, each with
// its cards in order.
//
// Every change reaches the state through one of the apply* methods, which take
// the records as the server answers them: the person's own changes once the
// server has answered them, and the changes of other people as they arrive. Moves
// are the exception: they show at once. A move is planned on what is shown
// (lib/positions.ts), shown, and sent; moves are sent one after the other, in the
// order they were made. When the server refuses one, it and every move made after
// it are taken back and the refusal is reported.
//
// Records are replaced, never changed in place: a card that did not change keeps
// its object, and with it its place on the page.
//
// Other people's changes arrive as the project's live events (applyEvent). The
// events of this person's own changes come back too: those this client made are
// known by their record (lib/live/echoes) and not applied again, those of his
// other tabs are. An event about a card or column with a move of this person's on
// its way leaves it where it is shown; when another person made it, the order of
// that change and the move is unknown, and the board is read again once the moves
// are done.

import * as api from '$api/boards';
import type { Board, Card, Column, ColumnWithCards } from '$api/boards';
import type { Result } from '$api/client';
import { changeKey, type BoardChange, type BoardEvent } from '$lib/live/events';
import { Echoes } from '$lib/live/echoes';
import { appendPosition, compareCards, compareColumns, place, type Placement } from '$lib/positions';
import { sameRecord } from '$lib/records';

/** A column with its cards in the board's order. */
export class ColumnState {
	column: Column;
	cards: Card[];

	constructor(column: Column, cards: Card[]) {
		this.column = $state.raw(column);
		this.cards = $state.raw([...cards].sort(compareCards));
	}

	get id(): string {
		return this.column.id;
	}
}

export interface BoardEvents {
	/** A move the server refused (and that is now taken back), with its status. */
	refused(message: string, status: number, what: 'card' | 'column'): void;
	/**
	 * What is shown may differ from the server's board, which should be read again:
	 * some of a refused move's changes were stored all the same, or a card or column
	 * changed elsewhere while a move of it was on its way.
	 */
	stale(): void;
}

interface CardPlacement extends Placement {
	column_id: string;
}

type Op =
	| { kind: 'card'; before: Card[]; placements: CardPlacement[] }
	| { kind: 'column'; before: Column[]; placements: Placement[] };

function columnOf(c: ColumnWithCards | Column): Column {
	const { id, project_id, title, position, created_at, updated_at } = c;
	return { id, project_id, title, position, created_at, updated_at };
}

export class BoardStore {
	projectId: string;
	columns = $state.raw<ColumnState[]>([]);
	/** Whether moves are waiting for the server's answer. */
	busy = $state(false);

	#events: BoardEvents;
	#ops: Op[] = [];
	// Cards and columns with moves of this person not answered yet, and how many.
	#pending = new Map<string, number>();
	#echoes = new Echoes();
	// Cards and columns that changed elsewhere while a move of theirs was on its way.
	#contested = new Set<string>();

	constructor(projectId: string, events: BoardEvents) {
		this.projectId = projectId;
		this.#events = events;
	}

	/**
	 * Shows the board as the server gave it, with the moves still on their way.
	 * What it shows already stays as it is: a card or column whose record is the
	 * same keeps its object (and so its place on the page, drawn once), and so does
	 * a column whose cards are all the same.
	 */
	load(board: Board) {
		const sameProject = board.project_id === this.projectId;
		this.projectId = board.project_id;
		const shownColumns = new Map<string, ColumnState>();
		const shownCards = new Map<string, Card>();
		if (sameProject) {
			for (const state of this.columns) {
				shownColumns.set(state.id, state);
				for (const card of state.cards) shownCards.set(card.id, card);
			}
		}
		const next = board.columns
			.map((c) => {
				const cards = c.cards.map((card) => {
					const shown = shownCards.get(card.id);
					return shown && sameRecord(shown, card) ? shown : card;
				});
				const column = columnOf(c);
				const state = shownColumns.get(c.id);
				if (!state) return new ColumnState(column, cards);
				if (!sameRecord(state.column, column)) state.column = column;
				const sorted = [...cards].sort(compareCards);
				if (sorted.length !== state.cards.length || sorted.some((card, i) => card !== state.cards[i])) state.cards = sorted;
				return state;
			})
			.sort((a, b) => compareColumns(a.column, b.column));
		if (next.length !== this.columns.length || next.some((state, i) => state !== this.columns[i])) this.columns = next;
		for (const op of this.#ops) this.#show(op);
	}

	columnById(id: string): ColumnState | undefined {
		return this.columns.find((c) => c.id === id);
	}

	/** The card of that id with its column and its index there. */
	locate(cardId: string): { column: ColumnState; index: number; card: Card } | null {
		for (const column of this.columns) {
			const index = column.cards.findIndex((c) => c.id === cardId);
			if (index >= 0) return { column, index, card: column.cards[index]! };
		}
		return null;
	}

	// --- changes as the server answers them --------------------------------------

	/** A live event of this project; own is true when this person made the change. */
	applyEvent(e: BoardEvent, own: boolean) {
		if (e.project_id !== this.projectId) return;
		if (own && this.#echoes.isEcho(changeKey(e))) return;
		// (Of this person's own: most likely the echo of that very move, come before
		// its answer.)
		if (!own && this.#pending.has(e.data.id)) this.#contested.add(e.data.id);
		switch (e.type) {
			case 'column.created':
				return this.applyColumnCreated(e.data);
			case 'column.updated':
				return this.applyColumnUpdated(e.data);
			case 'column.reordered':
				return this.applyColumnReordered(e.data);
			case 'column.deleted':
				return this.applyColumnDeleted(e.data.id);
			case 'card.created':
				return this.applyCardCreated(e.data);
			case 'card.updated':
				return this.applyCardUpdated(e.data);
			case 'card.moved':
				return this.applyCardMoved(e.data);
			case 'card.deleted':
				return this.applyCardDeleted(e.data.id);
		}
	}

	// This client's change, answered: its event will not be applied again.
	#answered(change: BoardChange) {
		this.#echoes.answered(changeKey(change));
	}

	applyColumnCreated(column: Column) {
		if (this.columnById(column.id)) return this.applyColumnUpdated(column);
		this.#sortColumns([...this.columns, new ColumnState(columnOf(column), [])]);
	}

	applyColumnUpdated(column: Column) {
		const state = this.columnById(column.id);
		if (!state) return;
		// A column with a move of this person on its way keeps the position shown.
		const position = this.#pending.has(column.id) ? state.column.position : column.position;
		const moved = position !== state.column.position;
		state.column = { ...columnOf(column), position };
		if (moved) this.#sortColumns(this.columns);
	}

	applyColumnReordered(change: { id: string; position: number }) {
		const state = this.columnById(change.id);
		if (!state || this.#pending.has(change.id)) return;
		this.#setColumnPosition(state, change.position);
	}

	applyColumnDeleted(columnId: string) {
		this.columns = this.columns.filter((c) => c.id !== columnId);
	}

	applyCardCreated(card: Card) {
		// (Seen already, from the answer or from an event.)
		if (this.locate(card.id)) return this.applyCardUpdated(card);
		this.#putCard(card);
	}

	applyCardUpdated(card: Card) {
		const shown = this.locate(card.id);
		// A card with a move of this person on its way stays where it is shown.
		if (shown && this.#pending.has(card.id)) {
			this.#putCard({ ...card, column_id: shown.card.column_id, position: shown.card.position });
		} else {
			this.#putCard(card);
		}
	}

	applyCardMoved(card: Card) {
		if (this.#pending.has(card.id)) return;
		this.#putCard(card);
	}

	applyCardDeleted(cardId: string) {
		const shown = this.locate(cardId);
		if (shown) shown.column.cards = shown.column.cards.filter((c) => c.id !== cardId);
	}

	// Puts the card record in its column at its place; a card of a column not on
	// the board leaves it.
	#putCard(card: Card) {
		const shown = this.locate(card.id);
		const target = this.columnById(card.column_id);
		if (shown && shown.column !== target) {
			shown.column.cards = shown.column.cards.filter((c) => c.id !== card.id);
		}
		if (!target) return;
		const rest = shown && shown.column === target ? target.cards.filter((c) => c.id !== card.id) : target.cards;
		const cards = [...rest];
		let at = cards.findIndex((c) => compareCards(card, c) < 0);
		if (at < 0) at = cards.length;
		cards.splice(at, 0, card);
		target.cards = cards;
	}

	#setColumnPosition(state: ColumnState, position: number) {
		if (state.column.position === position) return;
		state.column = { ...state.column, position };
		this.#sortColumns(this.columns);
	}

	#sortColumns(columns: ColumnState[]) {
		this.columns = [...columns].sort((a, b) => compareColumns(a.column, b.column));
	}

	// --- the person's own changes --------------------------------------------------

	/**
	 * Moves the card to index of the column (counted without the card itself), at
	 * once; false when it is there already.
	 */
	moveCard(cardId: string, columnId: string, index: number): boolean {
		const shown = this.locate(cardId);
		const target = this.columnById(columnId);
		if (!shown || !target) return false;
		const others = target.cards.filter((c) => c.id !== cardId);
		const at = Math.max(0, Math.min(index, others.length));
		if (shown.column === target && shown.index === at) return false;
		const placements = place(others, shown.card, at, 'id').map((p) => ({ ...p, column_id: columnId }));
		this.#enqueue({ kind: 'card', before: this.#cardsNow(placements), placements });
		return true;
	}

	/** Moves the column to index of the board (counted without it), at once. */
	moveColumn(columnId: string, index: number): boolean {
		const from = this.columns.findIndex((c) => c.id === columnId);
		if (from < 0) return false;
		const others = this.columns.filter((c) => c.id !== columnId).map((c) => c.column);
		const at = Math.max(0, Math.min(index, others.length));
		if (from === at) return false;
		const placements = place(others, this.columns[from]!.column, at, 'none');
		this.#enqueue({ kind: 'column', before: this.#columnsNow(placements), placements });
		return true;
	}

	async addColumn(title: string): Promise<Result<Column>> {
		const r = await api.createColumn(this.projectId, title);
		if (!r.ok) return r;
		this.#answered({ type: 'column.created', data: r.data });
		// (The column may be here already, from another person's view of the change.)
		const others = this.columns.filter((c) => c.id !== r.data.id).map((c) => c.column);
		this.applyColumnCreated(r.data);
		// Its position is the number of columns there were, which after a deletion
		// can be one that another column has.
		const position = appendPosition(others, r.data, 'none');
		if (position !== null) {
			this.#enqueue({ kind: 'column', before: [r.data], placements: [{ id: r.data.id, position }] });
		}
		return r;
	}

	async renameColumn(columnId: string, title: string): Promise<Result<Column>> {
		const r = await api.renameColumn(this.projectId, columnId, title);
		if (r.ok) {
			this.#answered({ type: 'column.updated', data: r.data });
			this.applyColumnUpdated(r.data);
		}
		return r;
	}

	async removeColumn(columnId: string): Promise<Result<unknown>> {
		const r = await api.deleteColumn(this.projectId, columnId);
		if (r.ok) {
			this.#answered({ type: 'column.deleted', data: { id: columnId } });
			this.applyColumnDeleted(columnId);
		}
		return r;
	}

	async addCard(columnId: string, body: api.NewCard): Promise<Result<Card>> {
		const r = await api.createCard(this.projectId, columnId, body);
		if (!r.ok) return r;
		this.#answered({ type: 'card.created', data: r.data });
		const others = (this.columnById(columnId)?.cards ?? []).filter((c) => c.id !== r.data.id);
		this.applyCardCreated(r.data);
		// Its position is the number of cards its column had, which is not beyond
		// the others once cards have left the column or been moved into it.
		const position = appendPosition(others, r.data, 'id');
		if (position !== null) {
			this.#enqueue({ kind: 'card', before: [r.data], placements: [{ id: r.data.id, position, column_id: columnId }] });
		}
		return r;
	}

	async saveCard(cardId: string, changes: api.CardChanges): Promise<Result<Card>> {
		const r = await api.updateCard(cardId, changes);
		if (r.ok) {
			this.#answered({ type: 'card.updated', data: r.data });
			this.applyCardUpdated(r.data);
		}
		return r;
	}

	async removeCard(cardId: string): Promise<Result<unknown>> {
		const r = await api.deleteCard(cardId);
		if (r.ok) {
			this.#answered({ type: 'card.deleted', data: { id: cardId } });
			this.applyCardDeleted(cardId);
		}
		return r;
	}

	// --- moves on their way ----------------------------------------------------------

	#cardsNow(placements: Placement[]): Card[] {
		return placements.map((p) => this.locate(p.id)?.card).filter((c): c is Card => c !== undefined);
	}

	#columnsNow(placements: Placement[]): Column[] {
		return placements.map((p) => this.columnById(p.id)?.column).filter((c): c is Column => c !== undefined);
	}

	#enqueue(op: Op) {
		this.#show(op);
		for (const p of op.placements) this.#pending.set(p.id, (this.#pending.get(p.id) ?? 0) + 1);
		this.#ops.push(op);
		if (this.#ops.length === 1) void this.#pump();
	}

	#show(op: Op) {
		if (op.kind === 'card') {
			for (const p of op.placements) {
				const card = this.locate(p.id)?.card;
				if (card) this.#putCard({ ...card, column_id: p.column_id, position: p.position });
			}
		} else {
			for (const p of op.placements) {
				const state = this.columnById(p.id);
				if (state) this.#setColumnPosition(state, p.position);
			}
		}
	}

	async #pump() {
		this.busy = true;
		while (this.#ops.length > 0) {
			const op = this.#ops[0]!;
			const results = await this.#send(op);
			const failure = results.find((r) => !r.ok);
			if (failure && !failure.ok) {
				const partly = results.some((r) => r.ok);
				this.#takeBack();
				this.#events.refused(failure.error.message, failure.error.status, op.kind);
				if (partly) this.#events.stale();
				break;
			}
			this.#ops.shift();
			for (const p of op.placements) this.#release(p.id);
			results.forEach((r) => {
				if (!r.ok) return;
				// The server's record, unless a later move of this person is on its way.
				if (op.kind === 'card') {
					this.#answered({ type: 'card.moved', data: r.data as Card });
					this.applyCardMoved(r.data as Card);
				} else {
					const change = r.data as { id: string; position: number };
					this.#answered({ type: 'column.reordered', data: change });
					this.applyColumnReordered(change);
				}
			});
		}
		this.busy = false;
		if (this.#ops.length === 0 && this.#contested.size > 0) {
			this.#contested.clear();
			this.#events.stale();
		}
	}

	#send(op: Op): Promise<Result<unknown>[]> {
		if (op.kind === 'card') {
			return Promise.all(op.placements.map((p) => api.moveCard(p.id, p.column_id, p.position)));
		}
		return Promise.all(op.placements.map((p) => api.setColumnPosition(this.projectId, p.id, p.position)));
	}

	#release(id: string) {
		const left = (this.#pending.get(id) ?? 1) - 1;
		if (left > 0) this.#pending.set(id, left);
		else this.#pending.delete(id);
	}

	// Takes back every move not yet answered, the latest first: what is shown is
	// then what was shown before the refused one. Cards and columns that are gone
	// meanwhile stay gone.
	#takeBack() {
		const ops = this.#ops.splice(0);
		this.#pending.clear();
		this.#contested.clear();
		for (const op of ops.reverse()) {
			if (op.kind === 'card') {
				for (const card of op.before) if (this.locate(card.id)) this.#putCard(card);
			} else {
				for (const column of op.before) {
					const state = this.columnById(column.id);
					if (state) this.#setColumnPosition(state, column.position);
				}
			}
		}
	}
}
