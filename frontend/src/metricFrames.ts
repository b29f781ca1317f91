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

/** Names a stored series and nothing else; shown only when no other label tells two apart. */
const SERIES_ID = 'lumo.series.id';

/** Resource labels first, in their usual order, then the others by name. */
function byImportance(a: string, b: string): number {
  const ra = RESOURCE_LABELS.indexOf(a);
  const rb = RESOURCE_LABELS.indexOf(b);
  if (ra >= 0 || rb >= 0) {
    return (ra < 0 ? RESOURCE_LABELS.length : ra) - (rb < 0 ? RESOURCE_LABELS.length : rb);
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * The labels a legend shows, per series: for grouped series the grouped ones in group-by order;
 * for stored series the labels whose values differ between the target's series (a single series
 * is named by its resource). Two series that still read alike differ only in their stored
 * series, and then its id is the one label that tells them apart.
 */
function legendLabels(all: Array<Record<string, string>>, groupBy: string[]): Array<Array<[string, string]>> {
  if (groupBy.length > 0) {
    return all.map((labels) => groupBy.filter((name) => labels[name] !== undefined).map((name) => [name, labels[name]]));
  }
  let names: string[];
  if (all.length === 1) {
    names = RESOURCE_LABELS.filter((name) => all[0][name] !== undefined);
  } else {
    const keys = [...new Set(all.flatMap((labels) => Object.keys(labels)))].filter((k) => k !== SERIES_ID);
    names = keys.filter((k) => all.some((labels) => labels[k] !== all[0][k])).sort(byImportance);
  }
  const chosen = all.map((labels) => names.filter((n) => labels[n] !== undefined).map((n): [string, string] => [n, labels[n]]));
  const texts = chosen.map((pairs) => JSON.stringify(pairs));
  return chosen.map((pairs, i) => {
    const clash = texts.some((other, j) => j !== i && other === texts[i]);
    const id = all[i][SERIES_ID];
    return clash && id !== undefined ? [...pairs, [SERIES_ID, id]] : pairs;
  });
}

function legendText(metric: string, labels: Array<[string, string]>): string {
  return labels.length === 0 ? metric : `${metric}{${labels.map(([k, v]) => `${k}="${v}"`).join(', ')}}`;
}

/** `{{label}}` in a legend format, as Prometheus users write it; spaces inside the braces are allowed. */
const LEGEND_TEMPLATE = /\{\{\s*([^{}\s]+)\s*\}\}/g;

/**
 * Fills a legend format from a series' labels: `{{name}}` becomes the label's value (nothing
 * when the series has no such label) and `{{__name__}}` the metric name.
 */
export function formatLegend(format: string, metric: string, labels: Record<string, string>): string {
  return format.replace(LEGEND_TEMPLATE, (_whole, name: string) =>
    name === '__name__' ? metric : Object.prototype.hasOwnProperty.call(labels, name) ? labels[name] : ''
  );
}

/**
 * Gives the series of one metric target a concise legend and the unit the store reports: the
 * target's legend format when it has one, otherwise the metric with the labels that tell its
 * series apart. Labels stay as they came, so overrides, transformations and alert rules still
 * see all of them; a legend set on the panel still wins over the one given here.
 */
export function displayMetricSeries(frames: DataFrame[], groupBy: string[], legendFormat?: string): DataFrame[] {
  const fields = frames.map(valueField);
  const withLabels = fields.map((f) => f?.labels ?? {});
  const present = frames.map((_, i) => i).filter((i) => fields[i] !== undefined);
  const legends = legendLabels(
    present.map((i) => withLabels[i]),
    groupBy
  );
  const format = legendFormat?.trim() ? legendFormat : undefined;
  return frames.map((frame, i) => {
    const field = fields[i];
    if (!field) {
      return frame;
    }
    const labels = withLabels[i];
    const formatted = format !== undefined ? formatLegend(format, field.name, labels) : '';
    const shown = formatted.trim() !== '' ? formatted : legendText(field.name, legends[present.indexOf(i)]);
    const unit = field.config?.unit ?? grafanaUnit(labels['lumo.metric.unit']);
    const config = { ...field.config, displayNameFromDS: field.config?.displayNameFromDS ?? shown };
    if (unit !== undefined) {
      config.unit = unit;
    }
    return { ...frame, fields: frame.fields.map((f) => (f === field ? { ...f, config } : f)) };
  });
}
