import { defineConfig } from 'vite';

// The page-side half of the shell's bridge (page-bridge/page-bridge.ts): one
// classic script in a scope of its own, whose two free names the shell fills
// in for each page load, embedded in the executable beside the interface.
// Left unminified: it is small, and read where it runs (the web inspector).
export default defineConfig({
  publicDir: false,
  build: {
    outDir: process.env.PELKO_PAGE_BRIDGE_OUT || 'dist-page-bridge',
    emptyOutDir: true,
    minify: false,
    sourcemap: false,
    lib: {
      entry: 'page-bridge/page-bridge.ts',
      formats: ['iife'],
      name: 'pelkoPageBridge',
      fileName: () => 'page-bridge.js',
    },
  },
});
