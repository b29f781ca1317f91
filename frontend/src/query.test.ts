import { describeQuery, normalizeQuery, sanitizeQuery, switchSignal } from './query';
import type { LumoQuery } from './types';

const OURS = ['signal', 'metric', 'search', 'traceId', 'severity', 'operation', 'labels', 'groupBy', 'quantile', 'limit', 'pageToken'];

/** What the backend decodes without refusing the whole request. */
function assertDecodable(q: Record<string, unknown>) {
  for (const key of ['signal', 'metric', 'search', 'traceId']) {
    if (key in q) {
      expect(typeof q[key]).toBe('string');
    }
  }
  if ('severity' in q) {
    expect(q.severity === null || Number.isInteger(q.severity)).toBe(true);
  }
  if ('operation' in q) {
    expect(['latest', 'mean', 'sum', 'min', 'max', 'rate', 'histogram_quantile', 'count']).toContain(q.operation);
  }
  if ('labels' in q) {
    expect(Object.values(q.labels as object).every((v) => typeof v === 'string')).toBe(true);
  }
  if ('groupBy' in q) {
    expect((q.groupBy as unknown[]).every((v) => typeof v === 'string')).toBe(true);
  }
  if ('limit' in q) {
    expect(Number.isSafeInteger(q.limit) && (q.limit as number) >= 0).toBe(true);
  }
  if ('pageToken' in q) {
    expect((q.pageToken as unknown[]).every((b) => Number.isInteger(b) && (b as number) >= 0 && (b as number) <= 255)).toBe(true);
  }
}

describe('sanitizeQuery', () => {
  it.each([
    ['limit as text', { limit: '50' }, {}],
    ['negative limit', { limit: -1 }, {}],
    ['fractional limit', { limit: 2.5 }, {}],
    ['limit 0 is decodable and left to the backend', { limit: 0 }, { limit: 0 }],
    ['null trace id', { traceId: null }, {}],
    ['null severity means absent', { severity: null }, {}],
    ['severity out of range is left to the backend', { severity: 30 }, { severity: 30 }],
    ['fractional severity', { severity: 1.5 }, {}],
    ['unknown operation', { operation: 'avg' }, {}],
    ['labels with a non-string value', { labels: { 'host.name': 'a', 'service.name': 5 } }, { labels: { 'host.name': 'a' } }],
    ['labels as an array', { labels: ['a'] }, {}],
    ['groupBy with non-strings', { groupBy: ['host.name', 3, null] }, { groupBy: ['host.name'] }],
    ['page token with 256', { pageToken: [0, 256] }, {}],
    ['page token as text', { pageToken: 'AAE=' }, {}],
    ['page token bytes', { pageToken: [0, 255] }, { pageToken: [0, 255] }],
    ['NaN quantile', { quantile: Number.NaN }, {}],
  ])('%s', (_name, input, expected) => {
    const out = sanitizeQuery({ refId: 'A', ...(input as object) } as LumoQuery);
    expect(out).toEqual({ refId: 'A', ...expected });
    assertDecodable(out as unknown as Record<string, unknown>);
  });

  it('passes Grafana bookkeeping keys through untouched', () => {
    const ds = { type: 'lumo-zemtra-datasource', uid: 'x' };
    expect(sanitizeQuery({ refId: 'B', hide: true, datasource: ds, key: 'k', signal: 'logs' } as LumoQuery)).toEqual({
      refId: 'B',
      hide: true,
      datasource: ds,
      key: 'k',
      signal: 'logs',
    });
  });
});

describe('normalizeQuery keeps exactly the keys a signal reads', () => {
  const full: LumoQuery = {
    refId: 'A',
    metric: 'system.cpu.time',
    search: 'timeout',
    traceId: '',
    severity: 9,
    operation: 'sum',
    labels: { 'service.name': 'api' },
    groupBy: ['host.name'],
    quantile: 0.9,
    limit: 50,
    pageToken: [1, 2],
  };

  it.each<[string, Partial<LumoQuery>, Record<string, unknown>]>([
    [
      'metrics',
      { signal: 'metrics' },
      { signal: 'metrics', metric: 'system.cpu.time', operation: 'sum', labels: { 'service.name': 'api' }, groupBy: ['host.name'] },
    ],
    ['logs listing', { signal: 'logs' }, { signal: 'logs', search: 'timeout', severity: 9, labels: { 'service.name': 'api' }, limit: 50 }],
    [
      'log volume',
      { signal: 'logs', operation: 'count' },
      { signal: 'logs', search: 'timeout', severity: 9, labels: { 'service.name': 'api' }, operation: 'count' },
    ],
    [
      'trace search',
      { signal: 'traces' },
      { signal: 'traces', search: 'timeout', labels: { 'service.name': 'api' }, severity: 9, limit: 50 },
    ],
    [
      'trace lookup drops the span filters the backend refuses with an ID',
      { signal: 'traces', traceId: '0123456789abcdef0123456789ABCDEF' },
      { signal: 'traces', traceId: '0123456789abcdef0123456789ABCDEF', limit: 50 },
    ],
  ])('%s', (_name, patch, expected) => {
    const out = normalizeQuery({ ...full, ...patch });
    expect(out).toEqual({ refId: 'A', ...expected });
    assertDecodable(out as unknown as Record<string, unknown>);
  });

  it('an absent signal is metrics, with the mean operation written out', () => {
    expect(normalizeQuery({ refId: 'A' })).toEqual({ refId: 'A', signal: 'metrics', operation: 'mean' });
  });

  it('keeps what was written under an unknown signal so the user can fix it', () => {
    const out = normalizeQuery({ refId: 'A', signal: 'Logs', search: 'x', limit: 5, pageToken: [1] });
    expect(out).toEqual({ refId: 'A', signal: 'Logs', search: 'x', limit: 5 });
  });

  it('never keeps a page token: any edit starts a new listing', () => {
    expect(normalizeQuery({ refId: 'A', signal: 'logs', pageToken: [7] })).not.toHaveProperty('pageToken');
  });
});

describe('switchSignal', () => {
  it('keeps only the label filters the new signal can use', () => {
    const metrics: LumoQuery = {
      refId: 'A',
      signal: 'metrics',
      metric: 'm',
      operation: 'max',
      labels: { 'host.name': 'h1', state: 'idle' },
      groupBy: ['state'],
    };
    expect(switchSignal(metrics, 'logs')).toEqual({ refId: 'A', signal: 'logs', labels: { 'host.name': 'h1' } });
  });

  it('turns a log count into a metric mean, since metrics cannot count', () => {
    const logs: LumoQuery = { refId: 'A', signal: 'logs', operation: 'count', labels: { 'lumo.collector.id': 'c' } };
    expect(switchSignal(logs, 'metrics')).toEqual({
      refId: 'A',
      signal: 'metrics',
      operation: 'mean',
      labels: { 'lumo.collector.id': 'c' },
    });
  });

  it('carries search, severity and limit from logs to a trace search', () => {
    const logs: LumoQuery = { refId: 'A', signal: 'logs', search: 'boom', severity: 17, limit: 10 };
    expect(switchSignal(logs, 'traces')).toEqual({ refId: 'A', signal: 'traces', search: 'boom', severity: 17, limit: 10 });
  });

  it('drops a trace ID when leaving traces', () => {
    const traces: LumoQuery = { refId: 'A', signal: 'traces', traceId: 'a'.repeat(32) };
    expect(switchSignal(traces, 'logs')).toEqual({ refId: 'A', signal: 'logs' });
  });
});

it('every key normalizeQuery writes is one of ours or was already on the target', () => {
  const out = normalizeQuery({ refId: 'A', signal: 'logs', search: 's', hide: false });
  for (const key of Object.keys(out)) {
    expect([...OURS, 'refId', 'hide']).toContain(key);
  }
});

it('describes queries for history', () => {
  expect(describeQuery({ refId: 'A', signal: 'metrics', metric: 'cpu', operation: 'max', groupBy: ['host.name'] })).toBe(
    'metrics max(cpu) by host.name'
  );
  expect(describeQuery({ refId: 'A', signal: 'logs', search: 'oops', severity: 17, labels: { 'host.name': 'h' } })).toBe(
    'logs "oops" severity >= 17 {host.name="h"}'
  );
});
