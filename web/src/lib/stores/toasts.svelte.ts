// Short messages shown in a corner for a few seconds: what just happened, or what
// failed where the page has no better place to say it. Shown by
// components/Toasts.svelte (placed once, in the root layout).

export interface Toast {
	id: number;
	kind: 'success' | 'error' | 'info';
	text: string;
}

const SHOWN_MS = { success: 4000, info: 5000, error: 8000 };

class Toasts {
	items = $state<Toast[]>([]);
	#next = 1;

	show(kind: Toast['kind'], text: string) {
		const id = this.#next++;
		this.items.push({ id, kind, text });
		setTimeout(() => this.dismiss(id), SHOWN_MS[kind]);
	}

	success(text: string) {
		this.show('success', text);
	}

	error(text: string) {
		this.show('error', text);
	}

	info(text: string) {
		this.show('info', text);
	}

	dismiss(id: number) {
		this.items = this.items.filter((t) => t.id !== id);
	}
}

export const toasts = new Toasts();
