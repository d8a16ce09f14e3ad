import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [sveltekit()],
	build: {
		// The compile step of the kit dominates the build by design; no report of it.
		rolldownOptions: { checks: { bundlerTimings: false } }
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
