import { resolve } from 'node:path';
import { defineConfig, mergeConfig } from 'vite';

import base from '../browser/vite.config.ts';
import { packageSetAliases, packageSetDir } from './packages.ts';

/** The browser test's stand-in for Grafana, built from Grafana 11.6's packages. */
export default mergeConfig(
  base,
  defineConfig({
    resolve: {
      alias: [
        ...packageSetAliases,
        // Grafana 11.6 imports react-use's CommonJS files; a bundle needs their ES module twins.
        { find: /^react-use\/lib\/(.*)$/, replacement: `${resolve(packageSetDir, 'node_modules/react-use/esm')}/$1` },
      ],
    },
    build: { outDir: resolve(packageSetDir, '..', 'browser', '.build-grafana-11.6') },
  })
);
