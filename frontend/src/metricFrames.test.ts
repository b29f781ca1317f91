import { FieldType, type DataFrame } from '@grafana/data';

import { displayMetricSeries, grafanaUnit } from './metricFrames';

function series(labels: Record<string, string>, metric = 'system.cpu.time'): DataFrame {
  return {
    name: metric,
    refId: 'A',
    length: 1,
    fields: [
      { name: 'Time', type: FieldType.time, config: {}, values: [1] },
      { name: metric, type: FieldType.number, config: {}, values: [2], labels },
    ],
  };
}

const meta = {
  'lumo.metric.unit': 's',
  'lumo.metric.kind': 'sum',
  'lumo.metric.temporality': 'cumulative',
  'lumo.value.type': 'double',
};

describe('grafanaUnit', () => {
  it.each([
    ['By', 'bytes'],
    ['MiBy', 'mbytes'],
    ['By/s', 'Bps'],
    ['s', 's'],
    ['ms', 'ms'],
    ['us', 'µs'],
    ['1', 'percentunit'],
    ['%', 'percent'],
    ['{packets}', 'short'],
    ['{requests}/s', 'cps'],
    ['furlongs', undefined],
    ['', undefined],
    [undefined, undefined],
  ])('%s -> %s', (unit, want) => {
    expect(grafanaUnit(unit)).toBe(want);
  });
});

describe('displayMetricSeries', () => {
  const config = (frame: DataFrame) => frame.fields[1].config;

  it('names a grouped series by the metric and its grouped labels only, and keeps every label', () => {
    const labels = { ...meta, 'service.name': 'checkout', 'host.name': 'web-1' };
    const [out] = displayMetricSeries([series(labels)], ['service.name', 'host.name']);
    expect(config(out).displayNameFromDS).toBe('system.cpu.time{service.name="checkout", host.name="web-1"}');
    expect(config(out).unit).toBe('s');
    expect(out.fields[1].labels).toEqual(labels);
  });

  it('names stored series by their resource, and by their series id only where those clash', () => {
    const a = { ...meta, 'lumo.series.id': '0123456789abcdef', 'resource.host.name': 'web-1' };
    const b = { ...meta, 'lumo.series.id': 'fedcba9876543210', 'resource.host.name': 'web-1' };
    const c = { ...meta, 'lumo.series.id': '5555555555555555', 'resource.host.name': 'web-2' };
    const out = displayMetricSeries([series(a), series(b), series(c)], []);
    expect(out.map((f) => config(f).displayNameFromDS)).toEqual([
      'system.cpu.time{resource.host.name="web-1"} #01234567',
      'system.cpu.time{resource.host.name="web-1"} #fedcba98',
      'system.cpu.time{resource.host.name="web-2"}',
    ]);
  });

  it('leaves an unknown unit and a unit set elsewhere alone', () => {
    const [unknown] = displayMetricSeries([series({ ...meta, 'lumo.metric.unit': 'furlongs' })], []);
    expect(config(unknown).unit).toBeUndefined();
    const preset = series(meta);
    preset.fields[1].config = { unit: 'ms', displayNameFromDS: 'mine' };
    const [kept] = displayMetricSeries([preset], []);
    expect(config(kept)).toEqual({ unit: 'ms', displayNameFromDS: 'mine' });
  });
});
