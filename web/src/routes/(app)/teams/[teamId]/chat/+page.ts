import { history } from '$api/chat';

// The newest page of the chat; the room reads the rest as it goes.
export async function load({ params }) {
	return { initial: await history(params.teamId) };
}
