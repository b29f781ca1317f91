/**
 * Grafana loads a plugin's module.js as an AMD module and hands it its own copies of React,
 * the @grafana packages and rxjs. These helpers turn a CommonJS bundle into that AMD module.
 */

/** Modules Grafana shares with plugins at run time; a plugin must never bundle its own copy. */
export const GRAFANA_EXTERNALS = [
  'react',
  'react-dom',
  '@grafana/data',
  '@grafana/ui',
  '@grafana/runtime',
  '@grafana/schema',
  'rxjs',
] as const;

export function isGrafanaExternal(id: string): boolean {
  return (GRAFANA_EXTERNALS as readonly string[]).includes(id);
}

/** The module ids a CommonJS bundle asks for with require("..."), in first-use order. */
export function requiredModules(code: string): string[] {
  const ids: string[] = [];
  for (const match of code.matchAll(/\brequire\(\s*(["'])([^"']+)\1\s*\)/g)) {
    if (!ids.includes(match[2])) {
      ids.push(match[2]);
    }
  }
  return ids;
}

/**
 * Wraps a CommonJS bundle as `define([deps], factory)`. The factory gives the bundle a `require`
 * that answers only the declared dependencies and returns the bundle's exports.
 */
export function wrapAsAmd(code: string): string {
  const deps = requiredModules(code);
  const unknown = deps.filter((id) => !isGrafanaExternal(id));
  if (unknown.length > 0) {
    throw new Error(`module.js would need modules Grafana does not provide: ${unknown.join(', ')}`);
  }
  const params = deps.map((_, i) => `__lumo_dep${i}`);
  const table = deps.map((id, i) => `${JSON.stringify(id)}:${params[i]}`).join(',');
  return (
    `define(${JSON.stringify(deps)},function(${params.join(',')}){` +
    `var __lumo_deps={${table}};` +
    'var module={exports:{}},exports=module.exports;' +
    'function require(id){if(Object.prototype.hasOwnProperty.call(__lumo_deps,id))return __lumo_deps[id];' +
    'throw new Error("module.js cannot load "+id);}\n' +
    code +
    '\nreturn module.exports;});\n'
  );
}
