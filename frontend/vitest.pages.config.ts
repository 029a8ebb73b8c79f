import { defineConfig } from 'vitest/config';

// The built pages in Debian's Chromium (playwright-core), with a fake bridge.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/pages/**/*.test.ts'],
    testTimeout: 30000,
    hookTimeout: 60000,
    fileParallelism: false,
  },
});
