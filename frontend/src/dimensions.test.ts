import { METRIC_DIMENSIONS, OFFERED_METRIC_KEYS, OFFERED_SIGNAL_KEYS, offeredSpelling, sameField, SIGNAL_LABEL_KEYS } from './dimensions';

describe('dimensions', () => {
  it('offers each store field under the spelling the answers use, and only once', () => {
    expect(OFFERED_METRIC_KEYS).toEqual([
      'resource.host.name',
      'resource.service.name',
      'lumo.collector.id',
      'lumo.metric.unit',
      'lumo.metric.kind',
      'lumo.metric.temporality',
      'attributes.state',
      'attributes.stall',
      'attributes.device',
      'attributes.cpu.mode',
      'attributes.direction',
      'attributes.interface',
      'attributes.mountpoint',
    ]);
    expect(OFFERED_SIGNAL_KEYS).toEqual(['resource.host.name', 'resource.service.name', 'lumo.collector.id']);
    for (const key of METRIC_DIMENSIONS) {
      expect(OFFERED_METRIC_KEYS.filter((offered) => sameField(offered, key))).toEqual([offeredSpelling(key)]);
    }
  });

  it('still accepts every spelling the backend maps', () => {
    expect(METRIC_DIMENSIONS).toHaveLength(23);
    expect(METRIC_DIMENSIONS).toEqual(expect.arrayContaining(['host.name', 'collector_id', 'cpu.mode', 'attributes.cpu.mode']));
    expect(SIGNAL_LABEL_KEYS).toEqual(['resource.host.name', 'host.name', 'resource.service.name', 'service.name', 'lumo.collector.id', 'collector_id']);
    expect(METRIC_DIMENSIONS).not.toContain('host_name');
    expect(sameField('host.name', 'service.name')).toBe(false);
    expect(sameField('x', 'x')).toBe(true);
    expect(offeredSpelling('unknown.key')).toBe('unknown.key');
  });
});
