// Draws the API reference with Swagger UI. Loaded only by the reference page (by a
// dynamic import), so the library and its styles cost the rest of the client
// nothing.

import SwaggerUI from 'swagger-ui-dist/swagger-ui-es-bundle.js';
import 'swagger-ui-dist/swagger-ui.css';
import bundledDescription from '../../../../api/openapi.yaml?url';
import { session } from '$stores/session.svelte';

/** The description the server serves; the copy built into the client when it serves none. */
async function description(): Promise<{ spec: object } | { url: string }> {
	try {
		const res = await fetch('/api/openapi.json', { headers: { Accept: 'application/json' } });
		if (res.ok && (res.headers.get('Content-Type') ?? '').includes('json')) return { spec: await res.json() };
	} catch {
		// no answer: the copy below still describes this build's API
	}
	return { url: bundledDescription };
}

export async function render(domNode: HTMLElement): Promise<void> {
	const source = await description();
	SwaggerUI({
		domNode,
		...source,
		deepLinking: true,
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
