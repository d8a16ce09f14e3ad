import { loadLevel } from '$api/files';

export async function load({ params, url, depends }) {
	depends('app:files');
	return { level: await loadLevel({ kind: 'team', teamId: params.teamId }, url.searchParams.get('folder') ?? '') };
}
