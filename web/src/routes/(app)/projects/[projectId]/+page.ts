import { get } from '$api/boards';

// The board, read beside the project (the layout's load) rather than after it.
export async function load({ params, depends }) {
	depends('app:board');
	return { board: await get(params.projectId) };
}
