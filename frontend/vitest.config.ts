import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { contractAlias } from './contract.config.ts';
import { scaled } from './tests/time-scale.ts';

// Logic of the interface, in a simulated DOM with an in-memory IndexedDB.
export default defineConfig({
  plugins: [react()],
  resolve: { alias: contractAlias() },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    restoreMocks: true,
    // Vitest's own limits, stretched on a slow machine by PELKO_TEST_TIME_SCALE.
    testTimeout: scaled(5000),
    hookTimeout: scaled(10000),
  },
});
