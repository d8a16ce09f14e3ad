import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [sveltekit()],
	build: {
		// The compile step of the kit dominates the build by design; no report of it.
		rolldownOptions: { checks: { bundlerTimings: false } },
		// The API reference's drawing library is one chunk of about 1.5 MB, loaded
		// only by that page; every chunk of the app itself stays far below this.
		chunkSizeWarningLimit: 1600
	},
	server: {
		// `npm run dev` talks to a server started by `make run` (PORT, default 8080).
		proxy: {
			'/api': `http://127.0.0.1:${process.env.VOKT_PORT ?? '8080'}`,
			'/ws': { target: `ws://127.0.0.1:${process.env.VOKT_PORT ?? '8080'}`, ws: true }
		}
	},
	test: {
		include: ['src/**/*.test.ts']
	}
});
