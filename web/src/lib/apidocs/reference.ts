// Draws the API reference with Swagger UI from the description the server serves.
// Loaded only by the reference page (by a dynamic import), so the library and its
// styles cost the rest of the client nothing.

import SwaggerUI from 'swagger-ui-dist/swagger-ui-es-bundle.js';
import 'swagger-ui-dist/swagger-ui.css';
import { session } from '$stores/session.svelte';

/** Draws the reference into domNode; fails when the description cannot be had. */
export async function render(domNode: HTMLElement): Promise<void> {
	const res = await fetch('/api/openapi.json', { headers: { Accept: 'application/json' } });
	if (!res.ok) throw new Error(`the description answered ${res.status}`);
	// The one server listed is this one; without the list the page sends its tries
	// here all the same, and draws no unnamed server picker.
	const { servers: _servers, ...spec } = (await res.json()) as Record<string, unknown>;
	SwaggerUI({
		domNode,
		spec,
		// Deep links would put a link inside each operation's toggle button.
		deepLinking: false,
		docExpansion: 'list',
		defaultModelsExpandDepth: 0,
		displayRequestDuration: true,
		filter: true,
		// "Try it out" acts as the signed-in person unless a token is given by hand.
		requestInterceptor(request) {
			const token = session.accessToken;
			const ours = new URL(request.url, location.href);
			if (token && ours.origin === location.origin && ours.pathname.startsWith('/api/') && !request.headers.Authorization) {
				request.headers.Authorization = `Bearer ${token}`;
			}
			return request;
		}
	});
}
