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

  it('refuses a bundle that needs a module Grafana does not share', () => {
    expect(() => wrapAsAmd('require("react/jsx-runtime")')).toThrow(/react\/jsx-runtime/);
  });
});
