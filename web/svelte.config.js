import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	// The kit's own generated root component still uses a form that this Svelte
	// marks as old; it is not ours to change. Every other warning stays.
	onwarn(warning, handler) {
		if (warning.code === 'const_tag_deprecated' && warning.filename?.includes('.svelte-kit/generated/')) return;
		handler(warning);
	},
	kit: {
		// A single-page application: every path that is no file answers index.html
		// (the server's fallback), and the client routes from there.
		adapter: adapter({
			pages: '../build',
			assets: '../build',
			fallback: 'index.html',
			precompress: false,
			strict: true
		}),
		alias: {
			$components: 'src/lib/components',
			$actions: 'src/lib/actions',
			$stores: 'src/lib/stores',
			$api: 'src/lib/api'
		}
	}
};

export default config;
