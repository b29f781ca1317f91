/**
 * The label keys the store's indexes can filter and group on, one entry per index field.
 *
 * The backend accepts several spellings of most fields (host.name and resource.host.name both
 * filter host_name). Pick lists offer one of them: the spelling the plugin's own answers use,
 * so a key chosen in a picker reads the same as the label on a log line or an ungrouped series
 * (resource.service.name, attributes.cpu.mode, lumo.collector.id). The other spellings stay
 * accepted, so saved dashboards that use them keep working.
 */
interface IndexedField {
  /** The spelling pick lists offer. */
  offered: string;
  /** Further spellings the backend maps to the same field. */
  also: readonly string[];
  /** The log and span indexes hold the field too, not only the metric point index. */
  signals: boolean;
}

const FIELDS: readonly IndexedField[] = [
  { offered: 'resource.host.name', also: ['host.name'], signals: true },
  { offered: 'resource.service.name', also: ['service.name'], signals: true },
  { offered: 'lumo.collector.id', also: ['collector_id'], signals: true },
  { offered: 'lumo.metric.unit', also: [], signals: false },
  { offered: 'lumo.metric.kind', also: [], signals: false },
  { offered: 'lumo.metric.temporality', also: [], signals: false },
  { offered: 'attributes.state', also: ['state'], signals: false },
  { offered: 'attributes.stall', also: ['stall'], signals: false },
  { offered: 'attributes.device', also: ['device'], signals: false },
  { offered: 'attributes.cpu.mode', also: ['cpu.mode'], signals: false },
  { offered: 'attributes.direction', also: ['direction'], signals: false },
  { offered: 'attributes.interface', also: ['interface'], signals: false },
  { offered: 'attributes.mountpoint', also: ['mountpoint'], signals: false },
];

const spellings = (f: IndexedField) => [f.offered, ...f.also];

/** Every dimension name the metric index accepts, all spellings. */
export const METRIC_DIMENSIONS: readonly string[] = FIELDS.flatMap(spellings);

/** Every label key the log and span indexes accept, all spellings. */
export const SIGNAL_LABEL_KEYS: readonly string[] = FIELDS.filter((f) => f.signals).flatMap(spellings);

/** What metric pick lists offer: one spelling per field. */
export const OFFERED_METRIC_KEYS: readonly string[] = FIELDS.map((f) => f.offered);

/** What log and trace pick lists offer: one spelling per field. */
export const OFFERED_SIGNAL_KEYS: readonly string[] = FIELDS.filter((f) => f.signals).map((f) => f.offered);

function fieldOf(key: string): IndexedField | undefined {
  return FIELDS.find((f) => f.offered === key || f.also.includes(key));
}

/** Whether two label keys name one store field. */
export function sameField(a: string, b: string): boolean {
  if (a === b) {
    return true;
  }
  const field = fieldOf(a);
  return field !== undefined && field === fieldOf(b);
}

/** The spelling pick lists use for a key; a key the indexes do not know comes back unchanged. */
export function offeredSpelling(key: string): string {
  return fieldOf(key)?.offered ?? key;
}
