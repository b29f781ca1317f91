import { defineConfig, mergeConfig } from 'vitest/config';

import base from '../vitest.config.ts';
import { frontendDir, packageSetAliases } from './packages.ts';

/** The unit tests, run against Grafana 11.6's packages. */
export default mergeConfig(
  base,
  defineConfig({
    root: frontendDir,
    resolve: { alias: packageSetAliases },
    test: { env: { LUMO_PACKAGE_SET: 'grafana-11.6' } },
  })
);
