import { loadLevel } from '$api/files';

export async function load({ params, url, depends }) {
	depends('app:files');
	const area = { kind: 'project', projectId: params.projectId } as const;
	return { level: await loadLevel(area, url.searchParams.get('folder') ?? '') };
}
