// What a card can look like: the colours and priorities offered (the server keeps
// any text for both; a card with another value keeps it and shows it as it is),
// and what its tile shows.

import type { Card } from '$api/boards';
import { dueDay, dueState, formatDay, type DueState } from '$lib/dueDates';

export const COLOURS = [
	{ value: 'neutral', label: 'None', css: 'var(--border)' },
	{ value: 'red', label: 'Red', css: '#e03131' },
	{ value: 'orange', label: 'Orange', css: '#f08c00' },
	{ value: 'yellow', label: 'Yellow', css: '#fcc419' },
	{ value: 'green', label: 'Green', css: '#2f9e44' },
	{ value: 'teal', label: 'Teal', css: '#0c8599' },
	{ value: 'blue', label: 'Blue', css: '#1c7ed6' },
	{ value: 'purple', label: 'Purple', css: '#7048e8' }
] as const;

export const PRIORITIES = ['Low', 'Medium', 'High', 'Urgent'] as const;

/** The stripe colour of a card's colour value; the plain one for values not offered. */
export function colourCss(value: string): string {
	return COLOURS.find((c) => c.value === value)?.css ?? COLOURS[0].css;
}

/** Someone a card can be given to: a member of the project's team or of the project. */
export interface Person {
	name: string;
	email: string;
}

/** What a card's tile shows, worked out once per card record. */
export interface CardView {
	title: string;
	stripe: string;
	/** Shown when not the usual "Medium". */
	priority: string;
	due: string;
	dueText: string;
	standing: DueState | '';
	/** Subtasks done of all, such as "1/3"; '' without subtasks. */
	subtasks: string;
	people: { name: string; initials: string }[];
	/** All of it in words, for screen readers (the tile's signs are hidden from them). */
	description: string;
}

const STANDING: Record<DueState, string> = { overdue: 'overdue', today: 'due today', soon: 'due soon', later: '' };

function initials(name: string): string {
	const words = name.split(/[\s@.]+/).filter(Boolean);
	return (
		words
			.slice(0, 2)
			.map((w) => w.charAt(0).toUpperCase())
			.join('') || '?'
	);
}

// Records are replaced when they change, so a record's view stays good for as long
// as the day it was made with and the names of the card's people (the list of the
// project's people comes after the board, and changes most cards not at all).
const views = new WeakMap<Card, { names: Map<string, string>; today: string; view: CardView }>();

export function cardView(card: Card, names: Map<string, string>, today: string): CardView {
	const kept = views.get(card);
	if (kept && kept.today === today) {
		if (kept.names === names) return kept.view;
		if ((card.assignees ?? []).every((email) => kept.names.get(email) === names.get(email))) {
			kept.names = names;
			return kept.view;
		}
	}
	const due = dueDay(card.due_date);
	const standing = due ? (dueState(due, today) ?? '') : '';
	const dueText = due ? formatDay(due) : '';
	const subtasks = card.subtasks ?? [];
	const done = subtasks.filter((s) => s.done).length;
	const people = (card.assignees ?? []).map((email) => {
		const name = names.get(email) ?? email;
		return { name, initials: initials(name) };
	});
	const priority = card.priority && card.priority !== 'Medium' ? card.priority : '';
	const description = [
		priority && `${priority} priority`,
		due && `due ${dueText}${standing && STANDING[standing] ? `, ${STANDING[standing]}` : ''}`,
		subtasks.length && `${done} of ${subtasks.length} subtasks done`,
		people.length && `assigned to ${people.map((p) => p.name).join(', ')}`
	]
		.filter(Boolean)
		.join('; ');
	const view: CardView = {
		title: card.title || 'Untitled card',
		stripe: colourCss(card.color),
		priority,
		due,
		dueText,
		standing,
		subtasks: subtasks.length ? `${done}/${subtasks.length}` : '',
		people,
		description
	};
	views.set(card, { names, today, view });
	return view;
}
