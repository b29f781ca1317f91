/**
 * Facts about the frontend as a whole: the Grafana it claims to run in is the oldest it is
 * checked against, and its modules depend one way.
 */
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { basename, dirname, join, relative, resolve } from 'node:path';

// jsdom's URL knows no file paths; the module's own path is plain text.
const here = dirname(decodeURIComponent(new URL(import.meta.url).pathname));

function json(path: string): Record<string, unknown> {
  return JSON.parse(readFileSync(path, 'utf8')) as Record<string, unknown>;
}

interface PackageSet {
  dir: string;
  devDependencies: Record<string, string>;
}

/**
 * The package sets the frontend is type-checked and tested against: the main one, which also
 * builds module.js, and one folder per older Grafana (grafana-<version>/).
 */
function packageSets(): PackageSet[] {
  const frontend = join(here, '..');
  const dirs = [frontend, ...readdirSync(frontend).filter((n) => /^grafana-/.test(n)).map((n) => join(frontend, n))];
  return dirs.map((dir) => ({ dir, ...(json(join(dir, 'package.json')) as { devDependencies: Record<string, string> }) }));
}

function grafanaVersion(set: PackageSet): string {
  const versions = new Set(Object.entries(set.devDependencies).filter(([name]) => name.startsWith('@grafana/')).map(([, v]) => v));
  expect([...versions], `one @grafana release in ${set.dir}`).toHaveLength(1);
  const [version] = [...versions];
  expect(version).toMatch(/^\d+\.\d+\.\d+$/);
  return version;
}

const byVersion = (a: string, b: string) => {
  const [x, y] = [a, b].map((v) => v.split('.').map(Number));
  return x[0] - y[0] || x[1] - y[1] || x[2] - y[2];
};

it('claims the oldest Grafana release whose packages the frontend is checked with, and checks each set', () => {
  const sets = packageSets();
  expect(sets.length).toBeGreaterThan(1);
  const test = readFileSync(join(here, '..', 'test.sh'), 'utf8');
  for (const set of sets.slice(1)) {
    expect(test, `test.sh runs the ${relative(join(here, '..'), set.dir)} set`).toContain(relative(join(here, '..'), set.dir));
  }
  const [oldest] = sets.map(grafanaVersion).sort(byVersion);
  const plugin = json(join(here, '..', '..', 'plugin', 'plugin.json')) as { dependencies: { grafanaDependency: string } };
  expect(plugin.dependencies.grafanaDependency).toBe(`>=${oldest}`);
});

it('runs with the React of the package set it was pointed at', async () => {
  // Two sets installed side by side: a wrong alias would test the main set twice, silently.
  const { version } = await import('react');
  const name = process.env.LUMO_PACKAGE_SET;
  const sets = packageSets();
  const set = name ? sets.find((s) => s.dir.endsWith(`/${name}`)) : sets[0];
  expect(version).toBe(set?.devDependencies.react);
});

it('lists exactly the screenshots it ships, each a small PNG the browser test takes again on request', () => {
  const plugin = json(join(here, '..', '..', 'plugin', 'plugin.json')) as { info: { screenshots: Array<Record<string, string>> } };
  const shots = plugin.info.screenshots;
  const img = join(here, '..', 'img');
  const shipped = readdirSync(img).filter((n) => n.endsWith('.png')).map((n) => `img/${n}`);
  expect(shots.map((s) => s.path).sort()).toEqual(shipped.sort());
  expect(shots.length).toBeGreaterThan(0);
  const run = readFileSync(join(here, '..', 'browser', 'run.mjs'), 'utf8');
  for (const shot of shots) {
    // Grafana's plugin.json schema: an object of a name and a path, nothing else.
    expect(Object.keys(shot).sort()).toEqual(['name', 'path']);
    expect(shot.name).toMatch(/\S/);
    const data = readFileSync(join(here, '..', shot.path));
    expect([...data.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    expect(data.length).toBeLessThan(200 * 1024);
    expect(run).toContain(`'${basename(shot.path)}'`);
  }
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
