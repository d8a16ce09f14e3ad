// A project's whiteboard as the page holds it: the drawing (strokes in the order
// they were begun), its saved form, and the frames that people's pages relay to
// each other through the whiteboard socket.
//
// The server keeps the drawing as opaque text and relays frames without looking
// into them, so everything here that comes from outside (a saved drawing, another
// page's frame) is checked first: a stroke that does not fit is dropped whole.
//
// Coordinates are in board units: the board is BOARD_WIDTH x BOARD_HEIGHT whatever
// the size it is shown at, so that every screen shows the same drawing.
//
// Frames a page sends (the server adds the sender's user_id and name):
//   {type:"begin", stroke}          a stroke starts, with its first point
//   {type:"points", id, points}     more points of it, while the pen moves
//   {type:"end", stroke}            the stroke whole, once the pen lifts
//   {type:"undo", id}               the sender takes one of his strokes back
//   {type:"clear"}                  the board is wiped
//   {type:"strokes", strokes}       the sender's own strokes, for a page that just
//                                   (re)joined and cannot have seen them

import { isRecord, readUsers, type SocketUser } from './frames';

export const BOARD_WIDTH = 1600;
export const BOARD_HEIGHT = 1000;
export const FORMAT = 'vokt-whiteboard';
export const FORMAT_VERSION = 1;

/** The most points one stroke keeps (x and y count as one). */
export const MAX_POINTS = 10_000;
export const MIN_WIDTH = 1;
export const MAX_WIDTH = 80;

export interface Stroke {
	id: string;
	/** The user who drew it. */
	by: string;
	/** #rrggbb */
	color: string;
	width: number;
	/** An eraser stroke takes away what lies under it. */
	erase: boolean;
	/** x0, y0, x1, y1, ... in board units. */
	points: number[];
}

/** What a page sends through the socket. */
export type BoardOutbound =
	| { type: 'begin'; stroke: Stroke }
	| { type: 'points'; id: string; points: number[] }
	| { type: 'end'; stroke: Stroke }
	| { type: 'undo'; id: string }
	| { type: 'clear' }
	| { type: 'strokes'; strokes: Stroke[] };

/** What a page receives, once checked: the server's presence frames and the relayed ones. */
export type BoardFrame =
	| { type: 'join' | 'leave'; user_id: string; name: string; users: SocketUser[] }
	| { type: 'users'; users: SocketUser[] }
	| { type: 'begin' | 'end'; user_id: string; name: string; stroke: Stroke }
	| { type: 'points'; user_id: string; id: string; points: number[] }
	| { type: 'undo'; user_id: string; id: string }
	| { type: 'clear'; user_id: string; name: string }
	| { type: 'strokes'; user_id: string; strokes: Stroke[] };

const STROKE_ID = /^[A-Za-z0-9_-]{1,64}$/;
const COLOR = /^#[0-9a-fA-F]{6}$/;

/** A board coordinate, rounded to a tenth, kept within a margin around the board. */
export function boardCoordinate(v: number, size: number): number {
	const margin = size / 2;
	return Math.round(Math.min(Math.max(v, -margin), size + margin) * 10) / 10;
}

/** A list of points; null when it is not one (odd length, a value that is no number). */
export function readPoints(value: unknown, room = MAX_POINTS): number[] | null {
	if (!Array.isArray(value) || value.length % 2 !== 0 || value.length / 2 > room) return null;
	const out: number[] = [];
	for (let i = 0; i < value.length; i += 2) {
		const x: unknown = value[i];
		const y: unknown = value[i + 1];
		if (typeof x !== 'number' || typeof y !== 'number' || !Number.isFinite(x) || !Number.isFinite(y)) return null;
		out.push(boardCoordinate(x, BOARD_WIDTH), boardCoordinate(y, BOARD_HEIGHT));
	}
	return out;
}

/** A stroke drawn by `by`; null when value does not fit. */
export function readStroke(value: unknown, by: string): Stroke | null {
	if (!isRecord(value)) return null;
	const { id, color, width, erase, points } = value;
	if (typeof id !== 'string' || !STROKE_ID.test(id)) return null;
	if (typeof color !== 'string' || !COLOR.test(color)) return null;
	if (typeof width !== 'number' || !(width >= MIN_WIDTH && width <= MAX_WIDTH)) return null;
	if (erase !== undefined && typeof erase !== 'boolean') return null;
	const read = readPoints(points);
	if (!read || read.length === 0) return null;
	return { id, by, color: color.toLowerCase(), width, erase: erase === true, points: read };
}

/** The saved form of the strokes: the text the whiteboard route stores. */
export function serializeDrawing(strokes: readonly Stroke[]): string {
	return JSON.stringify({
		format: FORMAT,
		version: FORMAT_VERSION,
		width: BOARD_WIDTH,
		height: BOARD_HEIGHT,
		strokes: strokes.map((s) => ({ ...s }))
	});
}

/**
 * The strokes of a saved drawing: [] for a board never saved (''), null for a
 * text that is no drawing of this form. Strokes that do not fit are left out.
 */
export function parseDrawing(text: string): Stroke[] | null {
	if (text.trim() === '') return [];
	let value: unknown;
	try {
		value = JSON.parse(text);
	} catch {
		return null;
	}
	if (!isRecord(value) || value.format !== FORMAT || !Array.isArray(value.strokes)) return null;
	const strokes: Stroke[] = [];
	const seen = new Set<string>();
	for (const s of value.strokes) {
		const by = isRecord(s) && typeof s.by === 'string' ? s.by : '';
		const stroke = readStroke(s, by);
		if (stroke && !seen.has(stroke.id)) {
			seen.add(stroke.id);
			strokes.push(stroke);
		}
	}
	return strokes;
}

/** The typed frame; null for one that does not fit or that the page has no use for. */
export function readBoardFrame(f: Record<string, unknown>): BoardFrame | null {
	const { type, user_id, name } = f;
	if (typeof user_id !== 'string' && type !== 'users') return null;
	const sender = user_id as string;
	switch (type) {
		case 'join':
		case 'leave': {
			const users = readUsers(f.users);
			return users && typeof name === 'string' ? { type, user_id: sender, name, users } : null;
		}
		case 'users': {
			const users = readUsers(f.users);
			return users ? { type, users } : null;
		}
		case 'begin':
		case 'end': {
			const stroke = readStroke(f.stroke, sender);
			return stroke ? { type, user_id: sender, name: typeof name === 'string' ? name : '', stroke } : null;
		}
		case 'points': {
			const points = readPoints(f.points);
			return typeof f.id === 'string' && points ? { type, user_id: sender, id: f.id, points } : null;
		}
		case 'undo':
			return typeof f.id === 'string' ? { type, user_id: sender, id: f.id } : null;
		case 'clear':
			return { type, user_id: sender, name: typeof name === 'string' ? name : '' };
		case 'strokes': {
			if (!Array.isArray(f.strokes)) return null;
			const strokes = f.strokes.map((s) => readStroke(s, sender)).filter((s): s is Stroke => s !== null);
			return { type, user_id: sender, strokes };
		}
		default:
			return null;
	}
}

/** The strokes of the board, in the order they were begun, each once. */
export class Drawing {
	strokes: Stroke[] = [];

	constructor(strokes: Stroke[] = []) {
		this.strokes = strokes;
	}

	#find(id: string): Stroke | undefined {
		return this.strokes.find((s) => s.id === id);
	}

	/** Adds a stroke not there yet; whether it did. */
	add(stroke: Stroke): boolean {
		if (this.#find(stroke.id)) return false;
		this.strokes.push(stroke);
		return true;
	}

	/** More points for a stroke of by's. */
	extend(id: string, by: string, points: readonly number[]): boolean {
		const s = this.#find(id);
		if (!s || s.by !== by || points.length === 0) return false;
		const room = MAX_POINTS * 2 - s.points.length;
		if (room <= 0) return false;
		s.points.push(...points.slice(0, room));
		return true;
	}

	/** The stroke whole: it takes the place of its partial copy, or comes last. */
	finish(stroke: Stroke): boolean {
		const i = this.strokes.findIndex((s) => s.id === stroke.id);
		if (i < 0) {
			this.strokes.push(stroke);
			return true;
		}
		if (this.strokes[i]?.by !== stroke.by) return false;
		this.strokes[i] = stroke;
		return true;
	}

	/** Takes back a stroke of by's. */
	remove(id: string, by: string): boolean {
		const i = this.strokes.findIndex((s) => s.id === id && s.by === by);
		if (i < 0) return false;
		this.strokes.splice(i, 1);
		return true;
	}

	clear(): boolean {
		if (this.strokes.length === 0) return false;
		this.strokes = [];
		return true;
	}

	/** What a relayed frame changes; whether the drawing changed. */
	apply(frame: BoardFrame): boolean {
		switch (frame.type) {
			case 'begin':
				return this.add(frame.stroke);
			case 'points':
				return this.extend(frame.id, frame.user_id, frame.points);
			case 'end':
				return this.finish(frame.stroke);
			case 'undo':
				return this.remove(frame.id, frame.user_id);
			case 'clear':
				return this.clear();
			case 'strokes':
				return frame.strokes.map((s) => this.add(s)).some(Boolean);
			default:
				return false;
		}
	}

	/** The strokes of one user. */
	of(by: string): Stroke[] {
		return this.strokes.filter((s) => s.by === by);
	}
}

/**
 * The strokes in groups whose JSON stays under maxBytes (a stroke larger than that
 * goes alone), so that no frame comes near the socket's size limit.
 */
export function batches(strokes: readonly Stroke[], maxBytes: number): Stroke[][] {
	const out: Stroke[][] = [];
	let group: Stroke[] = [];
	let size = 0;
	for (const s of strokes) {
		const bytes = JSON.stringify(s).length + 1;
		if (group.length > 0 && size + bytes > maxBytes) {
			out.push(group);
			group = [];
			size = 0;
		}
		group.push(s);
		size += bytes;
	}
	if (group.length > 0) out.push(group);
	return out;
}

/** A new stroke id: random, so that two pages never make the same. */
export function newStrokeId(): string {
	const bytes = crypto.getRandomValues(new Uint8Array(12));
	return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}
