import { describe, expect, it } from 'vitest';
import { distinctUsers, readObject, readUsers, refusalOf } from './frames';

describe('readObject', () => {
	it.each([
		['{"type":"presence","users":[]}', { type: 'presence', users: [] }],
		['[1,2]', null],
		['null', null],
		['"text"', null],
		['42', null],
		['{"type":', null],
		['', null]
	])('%j gives %j', (text, value) => {
		expect(readObject(text)).toEqual(value);
	});

	it('takes no binary frame', () => {
		expect(readObject(new ArrayBuffer(2))).toBeNull();
	});
});

it.each([
	// The two refusals of a sign-in, under the key each socket uses.
	[{ type: 'error', message: 'unauthorized' }, 'unauthorized'],
	[{ type: 'error', payload: 'unauthorized' }, 'unauthorized'],
	[{ type: 'error', message: 'Failed to check access' }, 'unavailable'],
	[{ type: 'error', payload: 'Failed to check access' }, 'unavailable'],
	// Errors that answer a frame of the client's own are no refusal.
	[{ type: 'error', message: 'Failed to send message' }, null],
	[{ type: 'error', message: 'Failed to check access', project_id: '0123456789abcdef01234567' }, null],
	[{ type: 'message', message: 'unauthorized' }, null],
	[{ type: 'error' }, null]
])('%j is refusal %s', (frame, refusal) => {
	expect(refusalOf(frame)).toBe(refusal);
});

describe('users', () => {
	const ada = { user_id: 'a1', name: 'Ada' };
	const grace = { user_id: 'g1', name: 'Grace' };

	it('reads a list of people and turns down anything else whole', () => {
		expect(readUsers([grace, ada])).toEqual([grace, ada]);
		expect(readUsers([{ ...ada, extra: 1 }])).toEqual([ada]);
		expect(readUsers([ada, { user_id: 7, name: 'x' }])).toBeNull();
		expect(readUsers({ 0: ada })).toBeNull();
	});

	it('names each person once, by name, for two tabs of one person', () => {
		expect(distinctUsers([grace, ada, { ...grace, name: 'Grace (tab 2)' }])).toEqual([ada, grace]);
	});
});
