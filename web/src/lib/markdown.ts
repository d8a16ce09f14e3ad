// Markdown of docs as HTML that is safe to put into a page: marked renders it
// (GitHub's flavour), DOMPurify then keeps only plain document markup. Nothing a
// doc holds can run: no script, no event-handler attributes, no javascript: or
// other active link targets, no frames, no SVG or MathML, no forms and no styles
// that could cover the page.

import { Marked } from 'marked';
import DOMPurify, { type Config } from 'dompurify';

const markdown = new Marked({ gfm: true, breaks: false, async: false });

const CONFIG: Config = {
	USE_PROFILES: { html: true },
	FORBID_TAGS: ['style', 'form', 'button', 'select', 'option', 'textarea', 'dialog', 'template'],
	FORBID_ATTR: ['style', 'target', 'formaction', 'action'],
	// Ids and names from a doc are prefixed, so they cannot shadow the page's own.
	SANITIZE_NAMED_PROPS: true,
	RETURN_TRUSTED_TYPE: false
};

type Purifier = ReturnType<typeof DOMPurify>;
let purifier: Purifier | null = null;

function purify(): Purifier {
	if (purifier) return purifier;
	const p = DOMPurify(window);
	p.addHook('afterSanitizeAttributes', (node) => {
		if (node.tagName === 'A' && node.hasAttribute('href') && !node.getAttribute('href')?.startsWith('#')) {
			// A doc's links open apart from the app and learn nothing of it.
			node.setAttribute('target', '_blank');
			node.setAttribute('rel', 'noopener noreferrer nofollow');
		}
		if (node.tagName === 'INPUT') {
			// Only the check boxes of task lists, and those only shown.
			if (node.getAttribute('type') !== 'checkbox') node.remove();
			else node.setAttribute('disabled', '');
		}
	});
	purifier = p;
	return p;
}

/** The HTML of a Markdown text, sanitised. */
export function renderMarkdown(text: string): string {
	const html = markdown.parse(text) as string;
	return purify().sanitize(html, CONFIG) as string;
}
