import { describe, expect, it } from 'vitest';
import { sameRecord } from './records';

const card = {
	id: 'c1',
	title: 'Write it',
	position: 2,
	due_date: '',
	assignees: ['ada@example.com'],
	subtasks: [{ id: 1, text: 'step', done: false }]
};

describe('sameRecord', () => {
	it.each([
		['a copy', structuredClone(card), true],
		['another title', { ...card, title: 'Write it again' }, false],
		['another position', { ...card, position: 3 }, false],
		['a subtask done', { ...card, subtasks: [{ id: 1, text: 'step', done: true }] }, false],
		['one assignee more', { ...card, assignees: ['ada@example.com', 'grace@example.com'] }, false],
		['no assignees', { ...card, assignees: [] }, false],
		['a member missing', (({ due_date: _, ...rest }) => rest)(card), false],
		['a member more', { ...card, color: 'red' }, false],
		['a member null instead of absent text', { ...card, due_date: null }, false],
		['an array for an object', { ...card, subtasks: { 0: card.subtasks[0], length: 1 } }, false]
	])('%s', (_, other, same) => {
		expect(sameRecord(card, other)).toBe(same);
		expect(sameRecord(other, card)).toBe(same);
	});

	it('tells numbers from their texts and zero from false', () => {
		expect(sameRecord({ position: 1 }, { position: '1' })).toBe(false);
		expect(sameRecord([0], [false])).toBe(false);
		expect(sameRecord([null], [undefined])).toBe(false);
	});
});
