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

/** The part of a source map that wrapping changes: its lines. */
export interface LineMappings {
  mappings: string;
}

const MAP_COMMENT = /\n?(\/\/# sourceMappingURL=[^\n]*)\s*$/;

/**
 * Wraps a CommonJS bundle as `define([deps], factory)`. The factory gives the bundle a `require`
 * that answers only the declared dependencies and returns the bundle's exports.
 *
 * With the bundle's source map, the map moves down by the lines the wrapper puts before the
 * code, and the bundle's sourceMappingURL comment stays the file's last line, where browsers
 * look for it.
 */
export function wrapAsAmd(code: string, map?: LineMappings): string {
  const comment = MAP_COMMENT.exec(code);
  const body = comment ? code.slice(0, comment.index) : code;
  const deps = requiredModules(body);
  const unknown = deps.filter((id) => !isGrafanaExternal(id));
  if (unknown.length > 0) {
    throw new Error(`module.js would need modules Grafana does not provide: ${unknown.join(', ')}`);
  }
  const params = deps.map((_, i) => `__lumo_dep${i}`);
  const table = deps.map((id, i) => `${JSON.stringify(id)}:${params[i]}`).join(',');
  const head =
    `define(${JSON.stringify(deps)},function(${params.join(',')}){` +
    `var __lumo_deps={${table}};` +
    'var module={exports:{}},exports=module.exports;' +
    'function require(id){if(Object.prototype.hasOwnProperty.call(__lumo_deps,id))return __lumo_deps[id];' +
    'throw new Error("module.js cannot load "+id);}\n';
  if (map) {
    // An empty line in the mappings is a ';'.
    map.mappings = ';'.repeat(head.split('\n').length - 1) + map.mappings;
  }
  return head + body + '\nreturn module.exports;});\n' + (comment ? `${comment[1]}\n` : '');
}
