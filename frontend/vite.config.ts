import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { contractAlias } from './contract.config.ts';
import { STATIC_ROUTES } from './routes.ts';

// One page shell per route, copied from the built index.html.
function routeShells(): Plugin {
  return {
    name: 'pelko-route-shells',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const index = bundle['index.html'];
      if (!index || index.type !== 'asset') this.error('index.html is missing from the build');
      for (const route of STATIC_ROUTES) {
        this.emitFile({ type: 'asset', fileName: `${route}.html`, source: index.source });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), routeShells()],
  resolve: { alias: contractAlias() },
  base: '/',
  build: {
    outDir: process.env.PELKO_INTERFACE_OUT || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0, // fonts and images stay files of their own (no data: scripts or fonts)
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
