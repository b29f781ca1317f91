import type { AdHocVariableFilter } from '@grafana/data';
import type { TemplateSrv } from '@grafana/runtime';

import { labelValueNote, resolveQuery } from './templating';
import { fakeTemplateSrv } from './test/fixtures';
import type { LumoQuery } from './types';

const templates = fakeTemplateSrv([
  { name: 'host', value: ['web-1', 'web-2'], multi: true },
  { name: 'one', value: ['web-1'], multi: true },
  { name: 'all', value: ['$__all'], multi: true, includeAll: true, options: ['web-1', 'web-2', 'web-3'] },
  { name: 'env', value: 'prod' },
  { name: 'dims', value: ['host.name', 'service.name'], multi: true },
  { name: 'metric', value: 'system.cpu.time' },
]) as unknown as TemplateSrv;

const metrics = (extra: Partial<LumoQuery>): LumoQuery => ({ refId: 'A', signal: 'metrics', metric: '$metric', ...extra });

describe('resolveQuery: variables', () => {
  it.each([
    ['a single value', { 'host.name': '$env' }, { 'host.name': 'prod' }],
    ['a multi-value variable with one value selected', { 'host.name': '$one' }, { 'host.name': 'web-1' }],
    ['All, which drops the filter', { 'host.name': '$all', 'service.name': 'api' }, { 'service.name': 'api' }],
    ['text around a variable', { 'service.name': 'api-$env' }, { 'service.name': 'api-prod' }],
  ])('label filter with %s', (_name, labels, want) => {
    const r = resolveQuery(templates, metrics({ labels }), {});
    expect(r.error).toBeUndefined();
    expect(r.query.labels).toEqual(want);
    expect(r.query.metric).toBe('system.cpu.time');
  });

  it('refuses a label filter standing for several values instead of sending one that matches nothing', () => {
    const r = resolveQuery(templates, metrics({ labels: { 'host.name': '$host' } }), {});
    expect(r.error).toBe(
      'The label filter host.name = $host stands for 2 values (web-1, web-2); Zemtra label filters match one value: choose one value or All'
    );
  });

  it('takes a repeated panel\'s own value over the dashboard selection', () => {
    const r = resolveQuery(templates, metrics({ labels: { 'host.name': '$host' } }), { host: { text: 'web-2', value: 'web-2' } });
    expect(r.error).toBeUndefined();
    expect(r.query.labels).toEqual({ 'host.name': 'web-2' });
  });

  it('groups by every selected value, each once, and by all values for All', () => {
    expect(resolveQuery(templates, metrics({ groupBy: ['$dims', 'host.name', 'state'] }), {}).query.groupBy).toEqual([
      'host.name',
      'service.name',
      'state',
    ]);
  });

  it('asks a trace search for the largest limit unless one is set; a lookup keeps the default', () => {
    expect(resolveQuery(templates, { refId: 'A', signal: 'traces' }, {}).query.limit).toBe(1000);
    expect(resolveQuery(templates, { refId: 'A', signal: 'traces', limit: 20 }, {}).query.limit).toBe(20);
    expect(resolveQuery(templates, { refId: 'A', signal: 'traces', traceId: 'a'.repeat(32) }, {}).query.limit).toBeUndefined();
  });
});

describe('resolveQuery: ad-hoc filters', () => {
  const eq = (key: string, value: string, operator = '='): AdHocVariableFilter => ({ key, operator, value });

  it('applies equality filters as label filters', () => {
    const r = resolveQuery(templates, metrics({ labels: { 'service.name': 'api' } }), {}, [eq('host.name', 'web-1'), eq('state', 'idle')]);
    expect(r.query.labels).toEqual({ 'service.name': 'api', 'host.name': 'web-1', state: 'idle' });
  });

  it('applies only the indexed keys to log listings and trace searches, and nothing to a trace lookup', () => {
    const filters = [eq('host.name', 'web-1'), eq('state', 'idle')];
    expect(resolveQuery(templates, { refId: 'A', signal: 'logs' }, {}, filters).query.labels).toEqual({ 'host.name': 'web-1' });
    expect(resolveQuery(templates, { refId: 'A', signal: 'traces' }, {}, filters).query.labels).toEqual({ 'host.name': 'web-1' });
    const lookup = resolveQuery(templates, { refId: 'A', signal: 'traces', traceId: 'a'.repeat(32) }, {}, filters);
    expect(lookup.query.labels).toBeUndefined();
  });

  it.each([
    [eq('host.name', 'web-1', '!='), 'The ad-hoc filter host.name != web-1 cannot be applied: Zemtra label filters match one value exactly'],
    [eq('host.name', 'web.*', '=~'), 'The ad-hoc filter host.name =~ web.* cannot be applied: Zemtra label filters match one value exactly'],
    [
      { key: 'host.name', operator: '=|', value: 'web-1', values: ['web-1', 'web-2'] },
      'The ad-hoc filter host.name =| web-1, web-2 cannot be applied: Zemtra label filters match one value exactly',
    ],
    [eq('service.name', 'db'), "The ad-hoc filter service.name = db contradicts this query's filter service.name = api"],
    [eq('resource.service.name', 'db'), "The ad-hoc filter resource.service.name = db contradicts this query's filter service.name = api"],
  ])('refuses %o', (filter, message) => {
    expect(resolveQuery(templates, metrics({ labels: { 'service.name': 'api' } }), {}, [filter]).error).toBe(message);
  });

  it('takes a one-of filter holding a single value', () => {
    const r = resolveQuery(templates, metrics({}), {}, [{ key: 'host.name', operator: '=|', value: '', values: ['web-1'] }]);
    expect(r.query.labels).toEqual({ 'host.name': 'web-1' });
  });
});

describe('keys and notes', () => {
  it('takes an ad-hoc filter on the spelling a query already filters with as that same filter', () => {
    const r = resolveQuery(templates, metrics({ labels: { 'service.name': 'api' } }), {}, [{ key: 'resource.service.name', operator: '=', value: 'api' }]);
    expect(r.error).toBeUndefined();
    expect(r.query.labels).toEqual({ 'service.name': 'api' });
  });

  it('warns in the editor about a label value holding a multi-value variable', () => {
    expect(labelValueNote(templates, '$host')).toMatch(/\$host can hold several values.*All removes the filter/);
    expect(labelValueNote(templates, 'web-$host')).not.toMatch(/All removes/);
    expect(labelValueNote(templates, '$env')).toBeUndefined();
    expect(labelValueNote(templates, 'plain')).toBeUndefined();
  });
});
