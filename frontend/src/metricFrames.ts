import { FieldType, type DataFrame, type Field } from '@grafana/data';

/**
 * What identifies an ungrouped series to a reader: its resource. The unit, kind, temporality,
 * value type and series id labels are bookkeeping and stay out of the legend.
 */
const RESOURCE_LABELS = ['resource.service.name', 'resource.host.name', 'lumo.collector.id'];

/**
 * Grafana unit ids for the units the store reports (OpenTelemetry's UCUM spellings). A unit that
 * is not listed keeps Grafana's plain number display rather than a wrong scale.
 */
const UNITS: Record<string, string> = {
  By: 'bytes',
  KiBy: 'kbytes',
  MiBy: 'mbytes',
  GiBy: 'gbytes',
  TiBy: 'tbytes',
  kBy: 'deckbytes',
  MBy: 'decmbytes',
  GBy: 'decgbytes',
  TBy: 'dectbytes',
  bit: 'bits',
  'By/s': 'Bps',
  'bit/s': 'bps',
  ns: 'ns',
  us: 'µs',
  ms: 'ms',
  s: 's',
  min: 'm',
  h: 'h',
  d: 'd',
  '1': 'percentunit',
  '%': 'percent',
  Hz: 'hertz',
  Cel: 'celsius',
  W: 'watt',
  J: 'joule',
  V: 'volt',
  A: 'amp',
};

/** Grafana's unit id for a store unit, or undefined when none fits. */
export function grafanaUnit(unit: string | undefined): string | undefined {
  if (unit === undefined || unit === '') {
    return undefined;
  }
  if (Object.prototype.hasOwnProperty.call(UNITS, unit)) {
    return UNITS[unit];
  }
  // Annotations in braces name what is counted: {packets}, {requests}/s.
  if (/^\{[^{}]+\}$/.test(unit)) {
    return 'short';
  }
  if (/^\{[^{}]+\}\/s$/.test(unit) || unit === '1/s') {
    return 'cps';
  }
  return undefined;
}

function valueField(frame: DataFrame): Field | undefined {
  return frame.fields.find((f) => f.type === FieldType.number && f.labels);
}

/** The labels a legend shows: the grouped ones in group-by order, or the resource of a stored series. */
function legendLabels(labels: Record<string, string>, groupBy: string[]): Array<[string, string]> {
  if (groupBy.length > 0) {
    return groupBy.filter((name) => labels[name] !== undefined).map((name) => [name, labels[name]]);
  }
  return RESOURCE_LABELS.filter((name) => labels[name] !== undefined).map((name) => [name, labels[name]]);
}

function legendText(metric: string, labels: Array<[string, string]>): string {
  return labels.length === 0 ? metric : `${metric}{${labels.map(([k, v]) => `${k}="${v}"`).join(', ')}}`;
}

/**
 * Gives the series of one metric target a concise default legend and the unit the store reports.
 * Labels stay as they came, so overrides, transformations and alert rules still see all of them;
 * a legend set on the panel still wins over the one given here.
 */
export function displayMetricSeries(frames: DataFrame[], groupBy: string[]): DataFrame[] {
  const names = frames.map((frame) => {
    const field = valueField(frame);
    return field ? legendText(field.name, legendLabels(field.labels ?? {}, groupBy)) : undefined;
  });
  return frames.map((frame, i) => {
    const field = valueField(frame);
    const name = names[i];
    if (!field || name === undefined) {
      return frame;
    }
    const labels = field.labels ?? {};
    // Stored series of one resource can share a legend; their series id then tells them apart.
    const clash = names.some((other, j) => j !== i && other === name);
    const seriesId = labels['lumo.series.id'];
    const shown = clash && groupBy.length === 0 && seriesId ? `${name} #${seriesId.slice(0, 8)}` : name;
    const unit = field.config?.unit ?? grafanaUnit(labels['lumo.metric.unit']);
    const config = { ...field.config, displayNameFromDS: field.config?.displayNameFromDS ?? shown };
    if (unit !== undefined) {
      config.unit = unit;
    }
    return { ...frame, fields: frame.fields.map((f) => (f === field ? { ...f, config } : f)) };
  });
}
