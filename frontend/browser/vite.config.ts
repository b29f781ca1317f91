import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const here = dirname(fileURLToPath(import.meta.url));

/** The test page's stand-in for Grafana: everything the plugin expects Grafana to share, bundled. */
export default defineConfig({
  root: here,
  publicDir: false,
  oxc: { jsx: { runtime: 'classic' } },
  define: { 'process.env.NODE_ENV': JSON.stringify('production') },
  build: {
    outDir: resolve(here, '.build'),
    emptyOutDir: true,
    target: 'es2022',
    minify: false,
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 100000,
    lib: {
      entry: resolve(here, 'host.tsx'),
      formats: ['iife'],
      name: 'LumoGrafanaStandIn',
      fileName: () => 'host.js',
      cssFileName: 'host',
    },
    rolldownOptions: {
      output: { codeSplitting: false },
      // Grafana's packages carry React server-component markers that mean nothing in a bundle.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') {
          warn(warning);
        }
      },
    },
  },
});
