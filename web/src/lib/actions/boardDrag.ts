// Dragging cards across a board with a mouse, a pen or a finger, on the board's
// element: {@attach boardDrag({ ... })}. The board marks its columns with
// data-column-id, each column's list of cards with data-card-list and each card
// with data-card-id.
//
// A mouse or a pen drags once it has moved a few pixels with its button held; a
// finger after resting a moment on the card (before that, moving it scrolls the
// board). While dragging, a copy of the card follows the pointer, the board
// scrolls when the pointer nears an edge, and onTarget tells where the card would
// land; Escape gives up. The click that ends a drag opens nothing.

import type { Attachment } from 'svelte/attachments';

export interface DropTarget {
	columnId: string;
	/** The index in the column's cards, counted without the dragged card. */
	index: number;
	/** The card it would land before; null at the end of the column. */
	beforeId: string | null;
}

export interface BoardDragOptions {
	/** Whether cards may be dragged now (the person's role). */
	enabled: () => boolean;
	/** While dragging: the card and where it would land (null: nowhere); both null when it ends. */
	onTarget: (cardId: string | null, target: DropTarget | null) => void;
	onDrop: (cardId: string, target: DropTarget) => void;
}

const MOUSE_SLOP = 4;
const TOUCH_SLOP = 8;
const TOUCH_HOLD_MS = 300;
const EDGE = 48;
const MAX_SCROLL_STEP = 18;

export function boardDrag(options: BoardDragOptions): Attachment<HTMLElement> {
	return (node) => {
		let pointerId = -1;
		let tile: HTMLElement | null = null;
		let cardId = '';
		let startX = 0;
		let startY = 0;
		let x = 0;
		let y = 0;
		let holdTimer: ReturnType<typeof setTimeout> | undefined;
		let dragging = false;
		let ghost: HTMLElement | null = null;
		let offsetX = 0;
		let offsetY = 0;
		let target: DropTarget | null = null;
		let frame = 0;

		function onPointerDown(e: PointerEvent) {
			if (!e.isPrimary || e.button !== 0 || pointerId !== -1 || !options.enabled()) return;
			const el = (e.target as Element).closest<HTMLElement>('[data-card-id]');
			if (!el || !node.contains(el)) return;
			pointerId = e.pointerId;
			tile = el;
			cardId = el.dataset.cardId ?? '';
			startX = x = e.clientX;
			startY = y = e.clientY;
			document.addEventListener('pointermove', onPointerMove);
			document.addEventListener('pointerup', onPointerUp);
			document.addEventListener('pointercancel', cancel);
			if (e.pointerType === 'touch') holdTimer = setTimeout(start, TOUCH_HOLD_MS);
		}

		function onPointerMove(e: PointerEvent) {
			if (e.pointerId !== pointerId) return;
			x = e.clientX;
			y = e.clientY;
			if (!dragging) {
				const moved = Math.hypot(x - startX, y - startY);
				if (e.pointerType === 'touch') {
					if (moved > TOUCH_SLOP) cancel(); // a scroll, not a drag
				} else if (moved > MOUSE_SLOP) {
					start();
				}
				return;
			}
			e.preventDefault();
			follow();
		}

		function start() {
			clearTimeout(holdTimer);
			if (!tile) return;
			dragging = true;
			const rect = tile.getBoundingClientRect();
			offsetX = startX - rect.left;
			offsetY = startY - rect.top;
			ghost = tile.cloneNode(true) as HTMLElement;
			ghost.removeAttribute('data-card-id');
			for (const el of ghost.querySelectorAll('[id]')) el.removeAttribute('id');
			ghost.classList.add('drag-ghost');
			ghost.setAttribute('aria-hidden', 'true');
			Object.assign(ghost.style, {
				position: 'fixed',
				left: '0',
				top: '0',
				width: `${rect.width}px`,
				margin: '0',
				pointerEvents: 'none',
				zIndex: '70'
			});
			document.body.append(ghost);
			// No class on the page for this: a change there would restyle every card.
			document.addEventListener('selectstart', noSelection);
			document.addEventListener('keydown', onKeyDown, true);
			document.addEventListener('touchmove', holdStill, { passive: false });
			window.getSelection()?.removeAllRanges();
			follow();
			frame = requestAnimationFrame(scrollNearEdges);
		}

		function follow() {
			if (ghost) ghost.style.transform = `translate(${x - offsetX}px, ${y - offsetY}px) rotate(2deg)`;
			const next = targetAt(x, y);
			if (next === undefined) return; // between columns: the last place stays
			if (next?.columnId === target?.columnId && next?.index === target?.index) return;
			target = next;
			options.onTarget(cardId, target);
		}

		// undefined: over the board but no column, so the last target holds.
		function targetAt(px: number, py: number): DropTarget | null | undefined {
			const el = document.elementFromPoint(px, py);
			if (!el || !node.contains(el)) return null;
			const column = el.closest<HTMLElement>('[data-column-id]');
			if (!column) return undefined;
			const list = column.querySelector<HTMLElement>('[data-card-list]');
			const tiles = list
				? Array.from(list.querySelectorAll<HTMLElement>('[data-card-id]')).filter((t) => t.dataset.cardId !== cardId)
				: [];
			let index = tiles.findIndex((t) => {
				const r = t.getBoundingClientRect();
				return py < r.top + r.height / 2;
			});
			if (index < 0) index = tiles.length;
			return { columnId: column.dataset.columnId ?? '', index, beforeId: tiles[index]?.dataset.cardId ?? null };
		}

		// Scrolls the board sideways, and the column under the pointer up or down,
		// while the pointer is near their edges.
		function scrollNearEdges() {
			if (!dragging) return;
			const step = (distance: number) => Math.ceil(((EDGE - distance) / EDGE) * MAX_SCROLL_STEP);
			let scrolled = false;
			const box = node.getBoundingClientRect();
			if (x < box.left + EDGE && node.scrollLeft > 0) {
				node.scrollLeft -= step(x - box.left);
				scrolled = true;
			} else if (x > box.right - EDGE && node.scrollLeft < node.scrollWidth - node.clientWidth) {
				node.scrollLeft += step(box.right - x);
				scrolled = true;
			}
			const list = document.elementFromPoint(x, y)?.closest<HTMLElement>('[data-column-id]')?.querySelector<HTMLElement>('[data-card-list]');
			if (list) {
				const r = list.getBoundingClientRect();
				if (y < r.top + EDGE && list.scrollTop > 0) {
					list.scrollTop -= step(Math.max(0, y - r.top));
					scrolled = true;
				} else if (y > r.bottom - EDGE && list.scrollTop < list.scrollHeight - list.clientHeight) {
					list.scrollTop += step(Math.max(0, r.bottom - y));
					scrolled = true;
				}
			}
			if (scrolled) follow();
			frame = requestAnimationFrame(scrollNearEdges);
		}

		function onPointerUp(e: PointerEvent) {
			if (e.pointerId !== pointerId) return;
			const wasDragging = dragging;
			const dropped = target;
			const id = cardId;
			end();
			if (!wasDragging) return;
			// The click that may follow this release is no press of a card.
			const swallow = (c: MouseEvent) => {
				c.stopPropagation();
				c.preventDefault();
			};
			window.addEventListener('click', swallow, { capture: true, once: true });
			setTimeout(() => window.removeEventListener('click', swallow, { capture: true }), 0);
			if (dropped) options.onDrop(id, dropped);
		}

		function onKeyDown(e: KeyboardEvent) {
			if (e.key !== 'Escape') return;
			e.preventDefault();
			e.stopPropagation();
			cancel();
		}

		function noSelection(e: Event) {
			e.preventDefault();
		}

		function holdStill(e: TouchEvent) {
			if (dragging && e.cancelable) e.preventDefault();
		}

		function cancel() {
			end();
		}

		function end() {
			clearTimeout(holdTimer);
			cancelAnimationFrame(frame);
			document.removeEventListener('pointermove', onPointerMove);
			document.removeEventListener('pointerup', onPointerUp);
			document.removeEventListener('pointercancel', cancel);
			document.removeEventListener('keydown', onKeyDown, true);
			document.removeEventListener('touchmove', holdStill);
			document.removeEventListener('selectstart', noSelection);
			ghost?.remove();
			ghost = null;
			const had = dragging;
			dragging = false;
			pointerId = -1;
			tile = null;
			target = null;
			if (had) options.onTarget(null, null);
		}

		// A long press on a card would open the context menu on a phone.
		function onContextMenu(e: Event) {
			if (dragging) e.preventDefault();
		}

		node.addEventListener('pointerdown', onPointerDown);
		node.addEventListener('contextmenu', onContextMenu);
		return () => {
			end();
			node.removeEventListener('pointerdown', onPointerDown);
			node.removeEventListener('contextmenu', onContextMenu);
		};
	};
}
