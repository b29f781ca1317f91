/**
 * Points a Vite build or a Vitest run at this folder's packages: Grafana 11.6's @grafana
 * packages with the React 18 and rxjs they require, in place of the set the plugin is built
 * with. Only tests use this; module.js is built once, against the main set, and Grafana hands it
 * its own copies of these modules at run time.
 */
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Alias } from 'vite';

export const packageSetDir = dirname(fileURLToPath(import.meta.url));
export const frontendDir = resolve(packageSetDir, '..');
const modules = resolve(packageSetDir, 'node_modules');

/**
 * Every import of these resolves here. The testing libraries come along: loaded by Node from the
 * main set they would find its React, and two Reacts on one page break every hook.
 */
export const packageSetAliases: Alias[] = [
  {
    find: /^(@grafana\/(?:data|ui|runtime|schema)|@testing-library\/(?:dom|react|user-event)|react|react-dom|rxjs)(\/.*)?$/,
    replacement: `${modules}/$1$2`,
  },
];
