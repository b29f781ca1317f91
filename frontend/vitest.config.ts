import { defineConfig } from 'vitest/config';

export default defineConfig({
  oxc: { jsx: { runtime: 'classic' } },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}', 'amd.test.ts'],
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 20000,
    // Grafana's packages import stylesheets; let Vite handle them instead of Node.
    server: { deps: { inline: [/@grafana\//, /uplot/] } },
    // Two cores are shared with the backend build; more workers only thrash.
    maxWorkers: 2,
  },
});
