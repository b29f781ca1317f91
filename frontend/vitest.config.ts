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
    // Two warnings React prints in development builds only: the classic JSX factory (which the
    // plugin uses on purpose, see vite.config.ts) and Grafana's icons loading after a test ends.
    onConsoleLog: (log) => !/outdated JSX transform|not wrapped in act\(/.test(log),
  },
});
