// What a card can look like: the colours and priorities offered. The server keeps
// any text for both; a card with another value keeps it and shows it as it is.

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
