// Signing up, in and out.

import { client, endSession, scheduleRefresh, write } from './client';
import type { Body, Data } from './types';
import { session } from '$stores/session.svelte';

export type TokenPair = Data<'/api/auth/login', 'post'>;

function begin(pair: TokenPair) {
	session.start(pair.access_token, pair.refresh_token, pair.user);
	scheduleRefresh();
}

export async function register(body: Body<'/api/auth/register', 'post'>) {
	const r = await write(() => client.POST('/api/auth/register', { body }), {
		failure: 'Could not create the account, try again.'
	});
	if (r.ok) begin(r.data);
	return r;
}

export async function login(body: Body<'/api/auth/login', 'post'>) {
	const r = await write(() => client.POST('/api/auth/login', { body }), {
		failure: 'Could not sign in, try again.'
	});
	if (r.ok) begin(r.data);
	return r;
}

/** Signs out here; the server keeps no token state, so its answer does not matter. */
export async function logout() {
	const token = session.accessToken;
	const pending = token
		? client.POST('/api/auth/logout', { headers: { Authorization: `Bearer ${token}` } }).catch(() => undefined)
		: undefined;
	await endSession('You are signed out.', false);
	await pending;
}
