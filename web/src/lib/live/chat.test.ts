import { describe, expect, it } from 'vitest';
import {
	applyDelete,
	applyEdit,
	checkContent,
	gapRemains,
	mergeMessages,
	readChatFrame,
	typingNames,
	typingText,
	type ChatMessage
} from './chat';

const TEAM = '6600000000000000000000aa';
const ADA = '6600000000000000000000a1';

function msg(n: number, extra: Partial<ChatMessage> = {}): ChatMessage {
	return {
		id: `66000000000000000000${n.toString(16).padStart(4, '0')}`,
		team_id: TEAM,
		user_id: ADA,
		user_name: 'Ada',
		content: `message ${n}`,
		created_at: `2025-03-01T09:00:${String(n % 60).padStart(2, '0')}Z`,
		...extra
	};
}

const ids = (list: ChatMessage[]) => list.map((m) => m.content);

describe('merging history with live messages', () => {
	it('keeps each message once, in id order, whichever arrived first', () => {
		const live = [msg(51), msg(52)];
		const page = [msg(3), msg(4), msg(51)];
		const expected = ['message 3', 'message 4', 'message 51', 'message 52'];
		expect(ids(mergeMessages(live, page))).toEqual(expected);
		expect(ids(mergeMessages(page, live))).toEqual(expected);
		expect(ids(mergeMessages(mergeMessages(page, live), [...page, ...live]))).toEqual(expected);
	});

	it('orders ids by their digits across a change of the leading hex digit', () => {
		expect(mergeMessages([msg(0xa0)], [msg(0x9f)]).map((m) => m.id.slice(-2))).toEqual(['9f', 'a0']);
	});

	it('takes the copy that knows more: a deletion, else the later edit', () => {
		const edited = msg(7, { content: 'fixed', edited_at: '2025-03-01T10:00:00Z' });
		const deleted = msg(7, { content: '', deleted: true });
		// A history page read before the edit arrives after the edit frame.
		expect(mergeMessages([edited], [msg(7)])[0]?.content).toBe('fixed');
		expect(mergeMessages([msg(7)], [edited])[0]?.content).toBe('fixed');
		expect(mergeMessages([deleted], [edited])[0]).toEqual(deleted);
		expect(mergeMessages([edited], [deleted])[0]).toEqual(deleted);
		const later = msg(7, { content: 'fixed again', edited_at: '2025-03-01T10:05:00Z' });
		expect(mergeMessages([later], [edited])[0]?.content).toBe('fixed again');
	});

	it('applies an edit and a delete to the message they name only', () => {
		const list = [msg(1), msg(2)];
		const edited = applyEdit(list, msg(2).id, 'new text', '2025-03-01T10:00:00Z');
		expect(edited[1]).toEqual({ ...msg(2), content: 'new text', edited_at: '2025-03-01T10:00:00Z' });
		expect(edited[0]).toBe(list[0]);
		const deleted = applyDelete(edited, msg(2).id);
		expect(deleted[1]).toMatchObject({ content: '', deleted: true });
		// A deleted message takes no edit; an edit of a message not held changes nothing.
		expect(applyEdit(deleted, msg(2).id, 'again', '2025-03-01T11:00:00Z')[1]).toEqual(deleted[1]);
		expect(applyEdit(list, msg(9).id, 'x', '2025-03-01T11:00:00Z')).toEqual(list);
	});
});

describe('catching up after a reconnect', () => {
	const page = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => msg(from + i));

	it.each([
		// page read, newest held before, page size, whether older pages are needed
		['a full page all newer than what is held', page(60, 109), 59, 50, true],
		['a full page reaching what is held', page(50, 99), 59, 50, false],
		['a short page: the whole history', page(60, 80), 10, 50, false],
		['nothing held before', page(60, 109), null, 50, false]
	])('%s', (_, p, newest, limit, gap) => {
		expect(gapRemains(p, newest === null ? null : msg(newest).id, limit)).toBe(gap);
	});
});

describe('frames', () => {
	it('types what the server sends and turns down what does not fit', () => {
		expect(readChatFrame({ type: 'message', message: msg(1) })).toEqual({ type: 'message', message: msg(1) });
		expect(readChatFrame({ type: 'message', message: { ...msg(1), id: 'nope' } })).toBeNull();
		expect(readChatFrame({ type: 'message', message: { ...msg(1), deleted: 'yes' } })).toBeNull();
		expect(readChatFrame({ type: 'presence', users: [{ user_id: ADA, name: 'Ada' }] })).toEqual({
			type: 'presence',
			users: [{ user_id: ADA, name: 'Ada' }]
		});
		expect(readChatFrame({ type: 'presence' })).toBeNull();
		expect(readChatFrame({ type: 'edit', message_id: msg(1).id, content: 'x' })).toBeNull();
		expect(readChatFrame({ type: 'delete', message_id: msg(0xab).id.toUpperCase() })).toBeNull();
		expect(readChatFrame({ type: 'typing', user_id: ADA, name: 'Ada' })).toEqual({
			type: 'typing',
			user_id: ADA,
			name: 'Ada'
		});
		expect(readChatFrame({ type: 'error', message: 'Failed to send message' })).toEqual({
			type: 'error',
			message: 'Failed to send message'
		});
		expect(readChatFrame({ type: 'Message', message: msg(1) })).toBeNull();
	});

	it('keeps only the keys of a message record', () => {
		const frame = readChatFrame({ type: 'message', message: { ...msg(1), deleted: false, extra: '<b>' } });
		expect(frame).toEqual({ type: 'message', message: msg(1) });
	});
});

it.each([
	['  hello  ', 'hello', ''],
	[' \n\t ', '', 'Write something first.'],
	['é'.repeat(2500), 'é'.repeat(2500), ''],
	['é'.repeat(2500) + 'x', 'é'.repeat(2500) + 'x', 'A message holds at most 5000 bytes; this one has 5001.']
])('content %#: trimmed and measured in bytes', (text, content, problem) => {
	expect(checkContent(text)).toEqual({ content, problem });
});

describe('typing', () => {
	const typing = new Map([
		['g', { name: 'Grace', until: 5000 }],
		['a', { name: 'Ada', until: 3000 }],
		['me', { name: 'Me', until: 9000 }]
	]);

	it('shows those whose hint has not run out, never oneself', () => {
		expect(typingNames(typing, 2000, 'me')).toEqual(['Ada', 'Grace']);
		expect(typingNames(typing, 3000, 'me')).toEqual(['Grace']);
		expect(typingNames(typing, 5000, 'me')).toEqual([]);
	});

	it.each([
		[[], ''],
		[['Ada'], 'Ada is typing…'],
		[['Ada', 'Grace'], 'Ada and Grace are typing…'],
		[['Ada', 'Grace', 'Linus'], 'Ada, Grace and Linus are typing…'],
		[['Ada', 'Grace', 'Linus', 'Ken'], 'Ada, Grace and 2 others are typing…']
	])('%j: %s', (names, text) => {
		expect(typingText(names)).toBe(text);
	});
});
