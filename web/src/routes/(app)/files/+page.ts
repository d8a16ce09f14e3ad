import { loadLevel } from '$api/files';

export async function load({ url, depends }) {
	depends('app:files');
	return { level: await loadLevel({ kind: 'user' }, url.searchParams.get('folder') ?? '') };
}
