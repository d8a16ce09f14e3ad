// Keeps keyboard focus inside an element (a dialog) while it is shown: Tab from the
// last control goes to the first and Shift+Tab from the first to the last. Focus
// moves in when the element appears (to its [data-autofocus] control, if any) and
// goes back to where it was when it goes away. Used as {@attach focusTrap}.

import type { Attachment } from 'svelte/attachments';

const FOCUSABLE =
	'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(node: HTMLElement): HTMLElement[] {
	return Array.from(node.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.offsetParent !== null);
}

export const focusTrap: Attachment<HTMLElement> = (node) => {
	const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;

	queueMicrotask(() => {
		const first = node.querySelector<HTMLElement>('[data-autofocus]') ?? focusables(node)[0] ?? node;
		first.focus();
	});

	function onKeydown(e: KeyboardEvent) {
		if (e.key !== 'Tab') return;
		const items = focusables(node);
		const head = items[0];
		const tail = items[items.length - 1];
		if (!head || !tail) {
			e.preventDefault();
			return;
		}
		const inside = node.contains(document.activeElement);
		if (e.shiftKey && (document.activeElement === head || !inside)) {
			e.preventDefault();
			tail.focus();
		} else if (!e.shiftKey && (document.activeElement === tail || !inside)) {
			e.preventDefault();
			head.focus();
		}
	}

	node.addEventListener('keydown', onKeydown);
	return () => {
		node.removeEventListener('keydown', onKeydown);
		if (before && document.contains(before)) before.focus();
	};
};
