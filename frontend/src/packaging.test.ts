/**
 * Facts about the frontend as a whole: the Grafana it claims to run in is the one it is built
 * and tested against, and its modules depend one way.
 */
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';

// jsdom's URL knows no file paths; the module's own path is plain text.
const here = dirname(decodeURIComponent(new URL(import.meta.url).pathname));

function json(path: string): Record<string, unknown> {
  return JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
}

it('claims exactly the Grafana release whose packages it is built and tested with', () => {
  const pkg = json(join(here, '..', 'package.json')) as { devDependencies: Record<string, string> };
  const grafana = Object.entries(pkg.devDependencies).filter(([name]) => name.startsWith('@grafana/'));
  const versions = new Set(grafana.map(([, version]) => version));
  expect(versions.size).toBe(1);
  const [tested] = [...versions];
  const plugin = json(join(here, '..', '..', 'plugin', 'plugin.json')) as { dependencies: { grafanaDependency: string } };
  expect(plugin.dependencies.grafanaDependency).toBe(`>=${tested}`);
});

/** Every module of the shipped frontend (tests and their fixtures left out). */
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      return name === 'test' ? [] : sources(path);
    }
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

/** The modules of ours one module imports, type-only imports included: they tie the code together too. */
function importsOf(file: string, known: Set<string>): string[] {
  const text = readFileSync(file, 'utf8');
  const out: string[] = [];
  for (const match of text.matchAll(/\b(?:import|export)\b[^'"`;]*?\bfrom\s*['"](\.[^'"]+)['"]/g)) {
    const base = resolve(dirname(file), match[1]);
    const target = [`${base}.ts`, `${base}.tsx`, join(base, 'index.ts')].find((candidate) => known.has(candidate));
    if (target) {
      out.push(target);
    }
  }
  return out;
}

it('has no import cycle: editors depend on what they use, not on the data source class', () => {
  const root = here;
  const files = sources(root);
  const known = new Set(files);
  const graph = new Map(files.map((f) => [f, importsOf(f, known)]));
  // The test reads imports correctly only if it sees the obvious ones.
  expect(graph.get(join(root, 'module.ts'))).toContain(join(root, 'datasource.ts'));

  const cycles: string[] = [];
  const state = new Map<string, 'open' | 'done'>();
  const walk = (file: string, path: string[]) => {
    state.set(file, 'open');
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 'open') {
        cycles.push([...path.slice(path.indexOf(next)), next].map((f) => relative(root, f)).join(' -> '));
      } else if (!state.has(next)) {
        walk(next, [...path, next]);
      }
    }
    state.set(file, 'done');
  };
  for (const file of files) {
    if (!state.has(file)) {
      walk(file, [file]);
    }
  }
  expect(cycles).toEqual([]);
});
