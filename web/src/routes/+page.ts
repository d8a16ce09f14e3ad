import { redirect } from '@sveltejs/kit';
import { session } from '$stores/session.svelte';

export function load() {
	redirect(307, session.signedIn ? '/teams' : '/login');
}
