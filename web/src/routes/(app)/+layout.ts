import { redirect } from '@sveltejs/kit';
import { session } from '$stores/session.svelte';

// Every page of the application needs a signed-in person; the sign-in page brings
// him back here afterwards.
export function load({ url }) {
	if (!session.signedIn) {
		redirect(307, `/login?next=${encodeURIComponent(url.pathname + url.search)}`);
	}
}
