// Types of the API's answers, named by their path and method in the server's
// OpenAPI description, so they follow it wherever its schemas are named.

import type { paths } from './schema';

type Success<R> = R extends { 200: infer S } ? S : R extends { 201: infer S } ? S : never;
type Json<S> = S extends { content: { 'application/json': infer T } } ? T : never;

/** The JSON of the success answer of method M on path P. */
export type Data<P extends keyof paths, M extends keyof paths[P]> = paths[P][M] extends {
	responses: infer R;
}
	? Json<Success<R>>
	: never;

/** The JSON body that method M on path P takes. */
export type Body<P extends keyof paths, M extends keyof paths[P]> = paths[P][M] extends {
	requestBody?: { content: { 'application/json': infer B } };
}
	? B
	: never;
