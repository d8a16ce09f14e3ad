// A single-page application: everything runs in the browser. The server answers
// every client path with index.html and the router takes it from there.
export const ssr = false;
export const prerender = false;
