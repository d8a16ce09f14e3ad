import { me } from '$api/users';
import { list } from '$api/apikeys';

export async function load({ depends }) {
	depends('app:me', 'app:api-keys');
	const [user, keys] = await Promise.all([me(), list()]);
	return { user, keys };
}
