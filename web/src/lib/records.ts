// Records as the API answers them: plain JSON values.

/** Whether two JSON values are the same: equal texts, numbers and flags, the same members and items. */
export function sameRecord(a: unknown, b: unknown): boolean {
	if (a === b) return true;
	if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
	if (Array.isArray(a) !== Array.isArray(b)) return false;
	if (Array.isArray(a)) {
		const other = b as unknown[];
		return a.length === other.length && a.every((item, i) => sameRecord(item, other[i]));
	}
	const x = a as Record<string, unknown>;
	const y = b as Record<string, unknown>;
	const keys = Object.keys(x);
	if (keys.length !== Object.keys(y).length) return false;
	return keys.every((k) => Object.hasOwn(y, k) && sameRecord(x[k], y[k]));
}
