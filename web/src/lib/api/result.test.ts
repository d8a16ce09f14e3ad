import { expect, it } from 'vitest';
import { describeFailure, NETWORK_FAILURE, SAVE_FAILURE, TOO_LARGE } from './result';

it.each([
	// A refusal says what to change, in the server's words.
	[403, { error: 'Insufficient permissions' }, 'Insufficient permissions'],
	[409, { error: 'Email already in use' }, 'Email already in use'],
	// A fault of the server, its store or the network: nothing happened, try again.
	[500, { error: 'Failed to create team' }, SAVE_FAILURE],
	[503, 'Service Unavailable', SAVE_FAILURE],
	[0, null, NETWORK_FAILURE],
	// The framework's own plain-text refusals carry no {"error": ...}.
	[413, 'Request Entity Too Large', TOO_LARGE],
	[405, 'Method Not Allowed', 'The server refused this (status 405).'],
	[400, { error: '' }, 'The server refused this (status 400).'],
	[404, { message: 'not an error answer' }, 'The server refused this (status 404).']
])('status %i with %j reads "%s"', (status, body, message) => {
	expect(describeFailure(status, body, SAVE_FAILURE)).toBe(message);
});
