// What the file areas show: sizes as people read them, the path of folders down
// to the one shown, and the limit of one upload.

/** The most bytes one request may carry; an upload's form adds a little to its file. */
export const MAX_UPLOAD_BYTES = 4 * 1024 * 1024;

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** A byte count as people read it: "512 bytes", "1 byte", "1.5 KB", "4 MB" (units of 1024). */
export function formatSize(bytes: number): string {
	if (!Number.isFinite(bytes) || bytes < 0) return '';
	if (bytes < 1024) return bytes === 1 ? '1 byte' : `${bytes} bytes`;
	let value = bytes;
	let unit = -1;
	while (value >= 1024 && unit < UNITS.length - 1) {
		value /= 1024;
		unit++;
	}
	const shown = value < 10 ? Math.round(value * 10) / 10 : Math.round(value);
	// 1023.9 KB rounds to 1024 KB: say 1 MB instead.
	if (shown >= 1024 && unit < UNITS.length - 1) return `1 ${UNITS[unit + 1]}`;
	return `${shown} ${UNITS[unit]}`;
}

export interface Crumb {
	id: string;
	name: string;
}

interface Entry {
	id: string;
	name: string;
	type: string;
	parent_id?: string;
}

/**
 * The folders from the top of an area down to folderId, that folder last, found
 * among all the area's entries; null when folderId is no folder of them or one of
 * its parents is missing (deleted with a folder above it).
 */
export function folderTrail(entries: Entry[], folderId: string): Crumb[] | null {
	const folders = new Map(entries.filter((e) => e.type === 'folder').map((e) => [e.id, e]));
	const trail: Crumb[] = [];
	const seen = new Set<string>();
	let id: string | undefined = folderId;
	while (id) {
		const folder = folders.get(id);
		if (!folder || seen.has(id)) return null;
		seen.add(id);
		trail.push({ id: folder.id, name: folder.name });
		id = folder.parent_id;
	}
	return trail.reverse();
}

/**
 * Runs work for every item, at most limit at once, and resolves when all are done;
 * each item starts as soon as one before it is finished.
 */
export async function eachLimited<T>(items: T[], limit: number, work: (item: T) => Promise<void>): Promise<void> {
	let next = 0;
	async function worker() {
		while (next < items.length) {
			const item = items[next++] as T;
			await work(item);
		}
	}
	await Promise.all(Array.from({ length: Math.min(limit, items.length) }, worker));
}
