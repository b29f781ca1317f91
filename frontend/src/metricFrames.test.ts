import { FieldType, type DataFrame } from '@grafana/data';

import { displayMetricSeries, formatLegend, grafanaUnit } from './metricFrames';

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

  it('names stored series by the labels that tell them apart', () => {
    const web1 = { ...meta, 'lumo.series.id': '0123456789abcdef', 'resource.host.name': 'web-1', 'resource.service.name': 'api' };
    const web2 = { ...meta, 'lumo.series.id': 'fedcba9876543210', 'resource.host.name': 'web-2', 'resource.service.name': 'api' };
    const gauge = { ...web2, 'lumo.series.id': '5555555555555555', 'lumo.metric.kind': 'gauge' };
    expect(displayMetricSeries([series(web1), series(web2)], []).map((f) => config(f).displayNameFromDS)).toEqual([
      'system.cpu.time{resource.host.name="web-1"}',
      'system.cpu.time{resource.host.name="web-2"}',
    ]);
    // Resource labels lead, the others follow by name; nothing is cut to a hash.
    expect(displayMetricSeries([series(web1), series(gauge)], []).map((f) => config(f).displayNameFromDS)).toEqual([
      'system.cpu.time{resource.host.name="web-1", lumo.metric.kind="sum"}',
      'system.cpu.time{resource.host.name="web-2", lumo.metric.kind="gauge"}',
    ]);
    // A single series is named by its resource.
    expect(config(displayMetricSeries([series(web1)], [])[0]).displayNameFromDS).toBe(
      'system.cpu.time{resource.service.name="api", resource.host.name="web-1"}'
    );
  });

  it('names series that share every reported label by their stored series, in full', () => {
    const a = { ...meta, 'lumo.series.id': '0123456789abcdef', 'resource.host.name': 'web-1' };
    const b = { ...a, 'lumo.series.id': 'fedcba9876543210' };
    const c = { ...a, 'lumo.series.id': '5555555555555555', 'resource.host.name': 'web-2' };
    expect(displayMetricSeries([series(a), series(b), series(c)], []).map((f) => config(f).displayNameFromDS)).toEqual([
      'system.cpu.time{resource.host.name="web-1", lumo.series.id="0123456789abcdef"}',
      'system.cpu.time{resource.host.name="web-1", lumo.series.id="fedcba9876543210"}',
      'system.cpu.time{resource.host.name="web-2"}',
    ]);
  });

  it.each([
    ['{{resource.host.name}}', 'web-1'],
    ['{{ resource.host.name }} / {{lumo.metric.kind}}', 'web-1 / sum'],
    ['{{__name__}} on {{resource.host.name}}', 'system.cpu.time on web-1'],
    ['{{missing}}x', 'x'],
    ['cpu', 'cpu'],
  ])('a legend format %s names the series %s', (format, want) => {
    const labels = { ...meta, 'lumo.series.id': '01', 'resource.host.name': 'web-1' };
    const [out] = displayMetricSeries([series(labels)], [], format);
    expect(config(out).displayNameFromDS).toBe(want);
    expect(formatLegend(format, 'system.cpu.time', labels)).toBe(want);
  });

  it('falls back to the default legend when the format comes out empty', () => {
    const [out] = displayMetricSeries([series({ ...meta, 'resource.host.name': 'web-1' })], [], '{{nothing}}');
    expect(config(out).displayNameFromDS).toBe('system.cpu.time{resource.host.name="web-1"}');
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
