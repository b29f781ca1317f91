import { labelKeysOf, normalizeVariableQuery, parseVariableText } from './variables';

describe('variable queries', () => {
  it.each([
    ['metrics()', { kind: 'metricNames' }],
    ['metrics', { kind: 'metricNames' }],
    ['label_values(system.cpu.time, host.name)', { kind: 'labelValues', metric: 'system.cpu.time', label: 'host.name' }],
    ['label_values($metric,service.name)', { kind: 'labelValues', metric: '$metric', label: 'service.name' }],
    ['label_keys()', { kind: 'labelKeys', signal: 'metrics' }],
    ['label_keys(logs)', { kind: 'labelKeys', signal: 'logs' }],
    ['label_values(a)', undefined],
    ['up{job="x"}', undefined],
  ])('reads %s', (text, want) => {
    expect(parseVariableText(text)).toEqual(want);
  });

  it('fills in the kind from a saved text and the text from the kind', () => {
    expect(normalizeVariableQuery('label_values(m, host.name)')).toMatchObject({
      kind: 'labelValues',
      metric: 'm',
      label: 'host.name',
      query: 'label_values(m, host.name)',
    });
    expect(normalizeVariableQuery({ refId: 'v', kind: 'labelKeys', signal: 'traces' }).query).toBe('label_keys(traces)');
  });

  it('lists only the indexed keys for logs and traces', () => {
    expect(labelKeysOf('logs')).toEqual(['resource.host.name', 'resource.service.name', 'lumo.collector.id']);
    expect(labelKeysOf(undefined)).toContain('attributes.cpu.mode');
  });
});
