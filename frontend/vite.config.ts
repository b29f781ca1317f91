import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

import { isGrafanaExternal, wrapAsAmd } from './amd.ts';

const here = dirname(fileURLToPath(import.meta.url));

/** The plugin folder Grafana loads, shared with the backend build (plugin.json, executable). */
const pluginDir = process.env.LUMO_PLUGIN_DIR ?? resolve(here, '../dist');

function grafanaPluginModule(): Plugin {
  return {
    name: 'lumo-grafana-plugin-module',
    apply: 'build',
    generateBundle(_options, bundle) {
      for (const item of Object.values(bundle)) {
        if (item.type === 'chunk') {
          item.code = wrapAsAmd(item.code);
        }
      }
      this.emitFile({ type: 'asset', fileName: 'img/logo.svg', source: readFileSync(resolve(here, 'img/logo.svg')) });
    },
  };
}

export default defineConfig({
  root: here,
  publicDir: false,
  oxc: { jsx: { runtime: 'classic' } },
  define: { 'process.env.NODE_ENV': JSON.stringify('production') },
  plugins: [grafanaPluginModule()],
  build: {
    outDir: pluginDir,
    // The folder also holds the backend's executable and plugin.json: never wipe it.
    emptyOutDir: false,
    target: 'es2020',
    minify: true,
    sourcemap: false,
    reportCompressedSize: false,
    lib: {
      entry: resolve(here, 'src/module.ts'),
      formats: ['cjs'],
      fileName: () => 'module.js',
    },
    rolldownOptions: {
      external: (id) => isGrafanaExternal(id),
      output: { exports: 'named' },
    },
  },
});
