// The signed-in person and his tokens, kept in localStorage so that a reload (or a
// second tab) stays signed in. Only this module reads or writes that storage; the
// API layer (lib/api/client.ts) keeps the tokens fresh.

export interface SessionUser {
	id: string;
	name: string;
	email: string;
	avatar_url?: string;
}

interface Stored {
	access: string;
	refresh: string;
	/** Client time (ms) at which the access token arrived: see lib/auth/tokens.ts. */
	receivedAt: number;
	user: SessionUser;
}

export const STORAGE_KEY = 'vokt.session';

function isStored(v: unknown): v is Stored {
	if (typeof v !== 'object' || v === null) return false;
	const s = v as Record<string, unknown>;
	const u = s.user as Record<string, unknown> | undefined;
	return (
		typeof s.access === 'string' &&
		typeof s.refresh === 'string' &&
		typeof s.receivedAt === 'number' &&
		typeof u === 'object' &&
		u !== null &&
		typeof u.id === 'string' &&
		typeof u.name === 'string' &&
		typeof u.email === 'string'
	);
}

function readStorage(): Stored | null {
	try {
		const raw = localStorage.getItem(STORAGE_KEY);
		if (!raw) return null;
		const value: unknown = JSON.parse(raw);
		return isStored(value) ? value : null;
	} catch {
		return null;
	}
}

class Session {
	#stored = $state<Stored | null>(null);
	/** A message for the sign-in page, such as why the session ended. */
	notice = $state('');

	constructor() {
		if (typeof localStorage === 'undefined') return;
		this.#stored = readStorage();
		// Another tab signed in, refreshed or signed out.
		window.addEventListener('storage', (e) => {
			if (e.key === STORAGE_KEY || e.key === null) this.#stored = readStorage();
		});
	}

	get signedIn(): boolean {
		return this.#stored !== null;
	}

	get user(): SessionUser | null {
		return this.#stored?.user ?? null;
	}

	get accessToken(): string | null {
		return this.#stored?.access ?? null;
	}

	get refreshToken(): string | null {
		return this.#stored?.refresh ?? null;
	}

	get receivedAt(): number {
		return this.#stored?.receivedAt ?? 0;
	}

	#save(next: Stored | null) {
		this.#stored = next;
		try {
			if (next) localStorage.setItem(STORAGE_KEY, JSON.stringify(next));
			else localStorage.removeItem(STORAGE_KEY);
		} catch {
			// Storage full or forbidden: the session lasts as long as the page.
		}
	}

	start(access: string, refresh: string, user: SessionUser) {
		this.notice = '';
		this.#save({ access, refresh, receivedAt: Date.now(), user: { ...user } });
	}

	replaceTokens(access: string, refresh: string) {
		if (!this.#stored) return;
		this.#save({ ...this.#stored, access, refresh, receivedAt: Date.now() });
	}

	updateUser(user: Partial<SessionUser>) {
		if (!this.#stored) return;
		this.#save({ ...this.#stored, user: { ...this.#stored.user, ...user } });
	}

	/** Forgets the session; notice is shown on the sign-in page. */
	end(notice = '') {
		this.#save(null);
		this.notice = notice;
	}
}

export const session = new Session();
