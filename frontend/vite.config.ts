import { readdirSync, readFileSync } from 'node:fs';
import { dirname, relative, resolve } from 'node:path';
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
        if (item.type !== 'chunk') {
          continue;
        }
        // The map is already written out as its own file here; wrapping moves what it maps.
        const mapFile = item.sourcemapFileName ? bundle[item.sourcemapFileName] : undefined;
        if (mapFile?.type === 'asset') {
          const map = JSON.parse(String(mapFile.source)) as { mappings: string };
          item.code = wrapAsAmd(item.code, map);
          mapFile.source = JSON.stringify(map);
        } else {
          item.code = wrapAsAmd(item.code);
        }
      }
      // The logo and the catalog screenshots (plugin.json names both).
      for (const name of readdirSync(resolve(here, 'img'))) {
        this.emitFile({ type: 'asset', fileName: `img/${name}`, source: readFileSync(resolve(here, 'img', name)) });
      }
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
    // module.js.map beside module.js, naming our sources by their place in this folder
    // (src/...), never by where this machine keeps them.
    sourcemap: true,
    reportCompressedSize: false,
    lib: {
      entry: resolve(here, 'src/module.ts'),
      formats: ['cjs'],
      fileName: () => 'module.js',
    },
    rolldownOptions: {
      external: (id) => isGrafanaExternal(id),
      output: {
        exports: 'named',
        sourcemapPathTransform: (source, mapPath) => relative(here, resolve(dirname(mapPath), source)),
      },
    },
  },
});
