import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { contractAlias } from './contract.config.ts';

// Logic of the interface, in a simulated DOM with an in-memory IndexedDB.
export default defineConfig({
  plugins: [react()],
  resolve: { alias: contractAlias() },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    restoreMocks: true,
  },
});
