import { defineConfig } from 'vitest/config';
import { contractAlias } from './contract.config.ts';
import { scaled } from './tests/time-scale.ts';

// The built pages in Debian's Chromium (playwright-core), with a fake bridge.
export default defineConfig({
  resolve: { alias: contractAlias() },
  test: {
    environment: 'node',
    include: ['tests/pages/**/*.test.ts'],
    // Generous limits: the machine may be busy with other builds and tests
    // (PELKO_TEST_TIME_SCALE stretches them further).
    testTimeout: scaled(60000),
    expect: { poll: { timeout: scaled(15000), interval: 50 } },
    hookTimeout: scaled(60000),
    fileParallelism: false,
  },
});
