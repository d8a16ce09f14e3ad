import { load as loadDrawing } from '$api/whiteboard';

// The saved drawing; what people draw meanwhile comes through the socket.
export async function load({ params }) {
	return { saved: await loadDrawing(params.projectId) };
}
