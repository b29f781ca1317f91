import { wrapAsAmd } from './amd.ts';

/** Loads a wrapped module the way an AMD loader would, with stand-ins for Grafana's modules. */
function load(code: string, provided: Record<string, unknown>) {
  let result: { deps: string[]; exports: unknown } | undefined;
  const define = (deps: string[], factory: (...args: unknown[]) => unknown) => {
    result = { deps, exports: factory(...deps.map((d) => provided[d])) };
  };
  new Function('define', code)(define);
  return result!;
}

describe('wrapAsAmd', () => {
  it('declares the required modules and returns the exports', () => {
    const cjs = 'const r=require("react"),d=require("@grafana/data");exports.plugin={r:r.name,d:d.name};';
    const { deps, exports } = load(wrapAsAmd(cjs), { react: { name: 'R' }, '@grafana/data': { name: 'D' } });
    expect(deps).toEqual(['react', '@grafana/data']);
    expect(exports).toEqual({ plugin: { r: 'R', d: 'D' } });
  });

  it('moves the source map down by the lines it puts first, and keeps the map comment last', () => {
    const cjs = 'exports.a=1;\nexports.b=require("rxjs");\n//# sourceMappingURL=module.js.map';
    const map = { mappings: 'AAAA;AACA' };
    const wrapped = wrapAsAmd(cjs, map);
    const shift = map.mappings.length - 'AAAA;AACA'.length;
    expect(map.mappings).toBe(`${';'.repeat(shift)}AAAA;AACA`);
    // Each line of the bundle sits where the moved map now says it is.
    const lines = wrapped.split('\n');
    expect(lines.slice(shift, shift + 2)).toEqual(['exports.a=1;', 'exports.b=require("rxjs");']);
    expect(lines.filter(Boolean).at(-1)).toBe('//# sourceMappingURL=module.js.map');
    expect(load(wrapped, { rxjs: 'R' }).exports).toEqual({ a: 1, b: 'R' });
  });

  it('refuses a bundle that needs a module Grafana does not share', () => {
    expect(() => wrapAsAmd('require("react/jsx-runtime")')).toThrow(/react\/jsx-runtime/);
  });
});
