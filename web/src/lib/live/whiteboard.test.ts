import { describe, expect, it } from 'vitest';
import { batches, Drawing, parseDrawing, readBoardFrame, readStroke, serializeDrawing, type Stroke } from './whiteboard';

const ADA = 'ada';
const GRACE = 'grace';

function stroke(id: string, by = ADA, extra: Partial<Stroke> = {}): Stroke {
	return { id, by, color: '#1d2330', width: 4, erase: false, points: [10, 20, 30, 40], ...extra };
}

describe('saved drawings', () => {
	it('come back as they were saved', () => {
		const strokes = [stroke('s1'), stroke('s2', GRACE, { erase: true, width: 24, points: [1.5, 2.5] })];
		expect(parseDrawing(serializeDrawing(strokes))).toEqual(strokes);
	});

	it.each([
		['a board never saved', '', []],
		['text of another form', '{"lines":[]}', null],
		['no JSON', 'scribble', null],
		['an array', '[]', null]
	])('%s', (_, text, strokes) => {
		expect(parseDrawing(text)).toEqual(strokes);
	});

	it('leave out the strokes that do not fit, and repeated ones', () => {
		const good = stroke('ok');
		const text = JSON.stringify({
			format: 'vokt-whiteboard',
			version: 1,
			strokes: [
				good,
				{ ...good, id: 'bad colour', color: 'red' },
				{ ...stroke('c'), color: 'url(javascript:x)' },
				{ ...stroke('w'), width: 1e9 },
				{ ...stroke('p'), points: [1, 2, 3] },
				{ ...stroke('n'), points: [1, '2'] },
				{ ...stroke('e'), points: [] },
				good
			]
		});
		expect(parseDrawing(text)).toEqual([good]);
	});
});

describe('relayed frames', () => {
	it('take the sender from the server, not from the stroke', () => {
		const frame = readBoardFrame({ type: 'begin', user_id: GRACE, name: 'Grace', stroke: stroke('s1', ADA) });
		expect(frame).toEqual({ type: 'begin', user_id: GRACE, name: 'Grace', stroke: stroke('s1', GRACE) });
	});

	it('keep points on and near the board', () => {
		const s = readStroke({ ...stroke('s1'), points: [-5000, 12.345, 99999, 500] }, ADA);
		expect(s?.points).toEqual([-800, 12.3, 2400, 500]);
	});

	it.each([
		['no sender', { type: 'clear' }],
		['an unknown type', { type: 'scribble', user_id: ADA }],
		['a stroke that does not fit', { type: 'end', user_id: ADA, stroke: { id: 's' } }],
		['points that are no list', { type: 'points', user_id: ADA, id: 's', points: 'x' }],
		['a join without its list', { type: 'join', user_id: ADA, name: 'Ada' }]
	])('turn down %s', (_, frame) => {
		expect(readBoardFrame(frame)).toBeNull();
	});
});

describe('the drawing', () => {
	const frame = (f: Record<string, unknown>) => {
		const read = readBoardFrame(f);
		if (!read) throw new Error(`unread frame ${JSON.stringify(f)}`);
		return read;
	};

	it('grows a stroke from begin to end, and takes the whole stroke at the end', () => {
		const d = new Drawing();
		expect(d.apply(frame({ type: 'begin', user_id: GRACE, name: 'G', stroke: stroke('s', GRACE, { points: [1, 1] }) }))).toBe(true);
		expect(d.apply(frame({ type: 'points', user_id: GRACE, id: 's', points: [2, 2, 3, 3] }))).toBe(true);
		expect(d.strokes[0]?.points).toEqual([1, 1, 2, 2, 3, 3]);
		// Someone else cannot add to it or take it back.
		expect(d.apply(frame({ type: 'points', user_id: ADA, id: 's', points: [9, 9] }))).toBe(false);
		expect(d.apply(frame({ type: 'undo', user_id: ADA, id: 's' }))).toBe(false);
		// A lost points frame is made good by the end frame.
		const whole = stroke('s', GRACE, { points: [1, 1, 2, 2, 3, 3, 4, 4] });
		expect(d.apply(frame({ type: 'end', user_id: GRACE, name: 'G', stroke: whole }))).toBe(true);
		expect(d.strokes).toEqual([whole]);
		expect(d.apply(frame({ type: 'undo', user_id: GRACE, id: 's' }))).toBe(true);
		expect(d.strokes).toEqual([]);
	});

	it('adds a stroke seen before only once, after a reconnect too', () => {
		const d = new Drawing([stroke('a'), stroke('b', GRACE)]);
		const sync = frame({ type: 'strokes', user_id: GRACE, strokes: [stroke('b', GRACE), stroke('c', GRACE)] });
		expect(d.apply(sync)).toBe(true);
		expect(d.apply(sync)).toBe(false);
		expect(d.strokes.map((s) => s.id)).toEqual(['a', 'b', 'c']);
		expect(d.of(GRACE).map((s) => s.id)).toEqual(['b', 'c']);
		expect(d.apply(frame({ type: 'clear', user_id: ADA, name: 'Ada' }))).toBe(true);
		expect(d.strokes).toEqual([]);
	});

	it('keeps a stroke within its room for points', () => {
		const d = new Drawing([stroke('s', ADA, { points: new Array(19_998).fill(1) })]);
		expect(d.extend('s', ADA, [1, 2, 3, 4])).toBe(true);
		expect(d.strokes[0]?.points.length).toBe(20_000);
		expect(d.extend('s', ADA, [5, 6])).toBe(false);
	});
});

it('shares strokes in frames that stay under the size asked for', () => {
	const many = Array.from({ length: 30 }, (_, i) => stroke(`s${i}`, ADA, { points: new Array(200).fill(123.4) }));
	const size = (group: Stroke[]) => group.reduce((n, s) => n + JSON.stringify(s).length + 1, 0);
	const groups = batches(many, 5000);
	expect(groups.flat()).toEqual(many);
	expect(groups.length).toBeGreaterThan(1);
	for (const g of groups) expect(size(g)).toBeLessThanOrEqual(5000);
	// One stroke larger than the size still goes, alone.
	expect(batches(many.slice(0, 2), 10)).toEqual([[many[0]], [many[1]]]);
	expect(batches([], 10)).toEqual([]);
});
