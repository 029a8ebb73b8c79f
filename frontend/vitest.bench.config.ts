import { defineConfig } from 'vitest/config';
import { contractAlias } from './contract.config.ts';

// Measurements of the built pages in Debian's Chromium, run on request and
// reported, never part of the tests (`npm run bench:pages`).
export default defineConfig({
  resolve: { alias: contractAlias() },
  test: {
    environment: 'node',
    include: ['bench/**/*.bench.ts'],
    testTimeout: 600000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
