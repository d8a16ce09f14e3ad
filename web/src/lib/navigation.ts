// Where to go after signing in: the page the person came from, if it is one of
// ours (a path of this site, never another site's address).

export function safeNext(next: string | null, fallback = '/teams'): string {
	if (!next || !next.startsWith('/') || next.startsWith('//') || next.startsWith('/\\')) return fallback;
	if (next.startsWith('/login') || next.startsWith('/register')) return fallback;
	return next;
}
