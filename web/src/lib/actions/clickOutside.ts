// Calls back when a pointer press lands outside the element (to close a menu or a
// list of suggestions). Used as {@attach clickOutside(() => (open = false))}.

import type { Attachment } from 'svelte/attachments';

export function clickOutside(callback: () => void): Attachment<HTMLElement> {
	return (node) => {
		function onPointerDown(e: PointerEvent) {
			if (!node.contains(e.target as Node)) callback();
		}
		document.addEventListener('pointerdown', onPointerDown, true);
		return () => document.removeEventListener('pointerdown', onPointerDown, true);
	};
}
