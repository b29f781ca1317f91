import { applyFilterAction, hasFilter } from './queryFilters';
import type { LumoQuery } from './types';

const logs = (labels?: Record<string, string>): LumoQuery => ({ refId: 'A', signal: 'logs', search: 'err', labels });

describe('filter for / filter out from log details', () => {
  it.each([
    ['adds a filter for an indexed key', logs(), 'FILTER_FOR', 'resource.service.name', 'api', false, { 'resource.service.name': 'api' }],
    ['replaces another spelling of the same field', logs({ 'service.name': 'db' }), 'FILTER_FOR', 'resource.service.name', 'api', false, { 'resource.service.name': 'api' }],
    ['toggles a present filter off', logs({ 'resource.service.name': 'api' }), 'FILTER_FOR', 'resource.service.name', 'api', true, undefined],
    ['filter out takes back the filter for that value', logs({ 'service.name': 'api', 'host.name': 'h' }), 'FILTER_OUT', 'resource.service.name', 'api', true, { 'host.name': 'h' }],
    ['filter out of another value cannot be expressed', logs({ 'host.name': 'h' }), 'FILTER_OUT', 'resource.service.name', 'api', true, { 'host.name': 'h' }],
    ['a key the index cannot filter leaves the query alone', logs(), 'FILTER_FOR', 'attributes.user', 'bob', false, undefined],
  ] as const)('%s', (_name, query, action, key, value, toggle, want) => {
    const out = applyFilterAction(query, action, key, value, toggle);
    expect(out.labels).toEqual(want);
    expect(out.search).toBe('err');
  });

  it('reports a filter as present only for its exact key and value', () => {
    expect(hasFilter(logs({ 'host.name': 'h' }), 'host.name', 'h')).toBe(true);
    expect(hasFilter(logs({ 'host.name': 'h' }), 'host.name', 'g')).toBe(false);
  });
});
