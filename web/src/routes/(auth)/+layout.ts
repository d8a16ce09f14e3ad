import { redirect } from '@sveltejs/kit';
import { session } from '$stores/session.svelte';

// Signed in already: the sign-in pages have nothing to do.
export function load() {
	if (session.signedIn) redirect(307, '/teams');
}
