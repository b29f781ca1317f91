import { METRIC_DIMENSIONS, SIGNAL_LABEL_KEYS } from './dimensions';
import {
  METRIC_OPERATIONS,
  OPERATIONS,
  SIGNALS,
  type LumoQuery,
  type Operation,
  type Signal,
} from './types';

/**
 * The keys of a target that belong to us; everything else on the object is Grafana's
 * bookkeeping (refId, datasource, hide, key, queryType, ...) and is passed through untouched.
 */
const OUR_KEYS = [
  'signal',
  'metric',
  'search',
  'traceId',
  'severity',
  'operation',
  'labels',
  'groupBy',
  'quantile',
  'limit',
  'pageToken',
  'legendFormat',
  'interval',
] as const;

type OurKey = (typeof OUR_KEYS)[number];

const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;

export function isSignal(value: unknown): value is Signal {
  return typeof value === 'string' && (SIGNALS as readonly string[]).includes(value);
}

export function isOperation(value: unknown): value is Operation {
  return typeof value === 'string' && (OPERATIONS as readonly string[]).includes(value);
}

export function isMetricOperation(value: unknown): boolean {
  return typeof value === 'string' && (METRIC_OPERATIONS as readonly string[]).includes(value);
}

/** The signal the backend will serve for this target (an absent key means metrics). */
export function signalOf(query: Partial<LumoQuery>): string {
  return typeof query.signal === 'string' ? query.signal : 'metrics';
}

/** Label keys the backend accepts for a signal's filters. */
export function labelKeysFor(signal: string): readonly string[] {
  return signal === 'metrics' ? METRIC_DIMENSIONS : SIGNAL_LABEL_KEYS;
}

/** A trace ID the store can look up: 32 hexadecimal digits, either case. */
export function isTraceId(value: string): boolean {
  return /^[0-9a-fA-F]{32}$/.test(value);
}

function grafanaPart(query: Partial<LumoQuery>): LumoQuery {
  const rest: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(query)) {
    if (!(OUR_KEYS as readonly string[]).includes(key)) {
      rest[key] = value;
    }
  }
  return rest as unknown as LumoQuery;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function cleanLabels(value: unknown): Record<string, string> | undefined {
  if (!isPlainObject(value)) {
    return undefined;
  }
  const out: Record<string, string> = {};
  for (const key of Object.keys(value).sort()) {
    const v = value[key];
    if (typeof v === 'string') {
      out[key] = v;
    }
  }
  return out;
}

function cleanStrings(value: unknown): string[] | undefined {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : undefined;
}

/** A page token is all or nothing: one bad byte makes the whole token meaningless. */
export function cleanPageToken(value: unknown): number[] | undefined {
  if (!Array.isArray(value) || !value.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
    return undefined;
  }
  return value.slice() as number[];
}

function cleanSeverity(value: unknown): number | undefined {
  return Number.isInteger(value) && (value as number) >= INT32_MIN && (value as number) <= INT32_MAX
    ? (value as number)
    : undefined;
}

function cleanLimit(value: unknown): number | undefined {
  return Number.isSafeInteger(value) && (value as number) >= 0 ? (value as number) : undefined;
}

function cleanQuantile(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

/**
 * Keeps every key of ours whose JSON type the backend can decode and drops the others.
 *
 * The backend refuses a whole request, every target of it, when one target holds a value of the
 * wrong type; a dashboard edited by hand must not take its neighbours down with it. Values of the
 * right type but out of range are kept: the backend answers those per target, with a message that
 * says what is wrong.
 */
export function sanitizeQuery(query: Partial<LumoQuery>): LumoQuery {
  const out: Record<string, unknown> = { ...grafanaPart(query) };
  const put = (key: OurKey, value: unknown) => {
    if (value !== undefined) {
      out[key] = value;
    }
  };
  put('signal', typeof query.signal === 'string' ? query.signal : undefined);
  put('metric', typeof query.metric === 'string' ? query.metric : undefined);
  put('search', typeof query.search === 'string' ? query.search : undefined);
  put('traceId', typeof query.traceId === 'string' ? query.traceId : undefined);
  put('severity', cleanSeverity(query.severity));
  put('operation', isOperation(query.operation) ? query.operation : undefined);
  put('labels', cleanLabels(query.labels));
  put('groupBy', cleanStrings(query.groupBy));
  put('quantile', cleanQuantile(query.quantile));
  put('limit', cleanLimit(query.limit));
  put('pageToken', cleanPageToken(query.pageToken));
  put('legendFormat', typeof query.legendFormat === 'string' ? query.legendFormat : undefined);
  put('interval', typeof query.interval === 'string' ? query.interval : undefined);
  return out as unknown as LumoQuery;
}

function nonEmptyLabels(labels: Record<string, string> | undefined): Record<string, string> | undefined {
  return labels && Object.keys(labels).length > 0 ? labels : undefined;
}

function nonEmptyList(list: string[] | undefined): string[] | undefined {
  return list && list.length > 0 ? list : undefined;
}

/**
 * The target as the editor stores it: only the keys that the target's signal reads, each of a
 * type the backend decodes, in a stable order.
 *
 * Any edit drops a page token: a token continues one exact listing, and the edited query is a
 * different listing.
 */
export function normalizeQuery(query: Partial<LumoQuery>): LumoQuery {
  const clean = sanitizeQuery(query);
  const out: Record<string, unknown> = { ...grafanaPart(clean) };
  const put = (key: OurKey, value: unknown) => {
    if (value !== undefined && value !== '') {
      out[key] = value;
    }
  };
  const signal = signalOf(clean);
  out.signal = signal;
  switch (signal) {
    case 'metrics':
      put('metric', clean.metric);
      put('operation', clean.operation ?? 'mean');
      put('labels', nonEmptyLabels(clean.labels));
      put('groupBy', nonEmptyList(clean.groupBy));
      put('legendFormat', clean.legendFormat);
      put('interval', clean.interval);
      break;
    case 'logs':
      put('search', clean.search);
      put('severity', clean.severity);
      put('labels', nonEmptyLabels(clean.labels));
      put('limit', clean.operation === 'count' ? undefined : clean.limit);
      put('operation', clean.operation === 'count' ? 'count' : undefined);
      break;
    case 'traces':
      if (clean.traceId) {
        put('traceId', clean.traceId);
        put('limit', clean.limit);
      } else {
        put('search', clean.search);
        put('labels', nonEmptyLabels(clean.labels));
        put('severity', clean.severity);
        put('limit', clean.limit);
      }
      break;
    default:
      // An unknown signal is the user's to fix; keep what they wrote so nothing is lost.
      for (const key of OUR_KEYS) {
        if (key !== 'signal' && key !== 'pageToken') {
          put(key, clean[key]);
        }
      }
  }
  return out as unknown as LumoQuery;
}

/**
 * Moves a target to another signal, keeping what still means something there: label filters the
 * new signal can use, the search text, severity and limit between logs and traces.
 */
export function switchSignal(query: LumoQuery, signal: Signal): LumoQuery {
  const allowed = labelKeysFor(signal);
  const labels: Record<string, string> = {};
  for (const [key, value] of Object.entries(cleanLabels(query.labels) ?? {})) {
    if (allowed.includes(key)) {
      labels[key] = value;
    }
  }
  const next: LumoQuery = { ...query, signal, labels };
  if (signal === 'metrics') {
    next.operation = isMetricOperation(query.operation) ? query.operation : 'mean';
    next.groupBy = (cleanStrings(query.groupBy) ?? []).filter((d) => METRIC_DIMENSIONS.includes(d));
  } else {
    delete next.operation;
    delete next.groupBy;
  }
  if (signal !== 'traces') {
    delete next.traceId;
  }
  return normalizeQuery(next);
}

/** A short text for query history and the query row header. */
export function describeQuery(query: LumoQuery): string {
  const signal = signalOf(query);
  const labels = Object.entries(query.labels ?? {})
    .map(([k, v]) => `${k}="${v}"`)
    .join(', ');
  const parts: string[] = [signal];
  if (signal === 'metrics') {
    parts.push(`${query.operation ?? 'mean'}(${query.metric ?? ''})`);
    if (query.groupBy?.length) {
      parts.push(`by ${query.groupBy.join(', ')}`);
    }
  } else if (signal === 'traces' && query.traceId) {
    parts.push(`trace ${query.traceId}`);
  } else {
    if (query.operation === 'count') {
      parts.push('count');
    }
    if (query.search) {
      parts.push(`"${query.search}"`);
    }
    if (query.severity !== undefined && query.severity !== null) {
      parts.push(`severity >= ${query.severity}`);
    }
  }
  if (labels) {
    parts.push(`{${labels}}`);
  }
  return parts.join(' ');
}

const INTERVAL_UNITS_MS: Record<string, number> = { ms: 1, s: 1000, m: 60_000, h: 3_600_000, d: 86_400_000, w: 604_800_000 };

/**
 * Reads a minimum interval as Grafana writes durations (250ms, 30s, 5m, 1h, 1d, 1w) into
 * milliseconds, or undefined when the text is not one. The backend buckets by whole
 * milliseconds, so anything shorter than one is not an interval.
 */
export function parseInterval(text: string): number | undefined {
  const match = /^([0-9]+(?:\.[0-9]+)?)(ms|s|m|h|d|w)$/.exec(text.trim());
  if (!match) {
    return undefined;
  }
  const ms = Math.ceil(Number(match[1]) * INTERVAL_UNITS_MS[match[2]]);
  return Number.isSafeInteger(ms) && ms >= 1 ? ms : undefined;
}

export function intervalProblem(text: string | undefined): string | undefined {
  if (text === undefined || text.trim() === '' || text.includes('$') || parseInterval(text) !== undefined) {
    return undefined;
  }
  return `"${text}" is not an interval: write a number and a unit, such as 30s, 5m or 1h`;
}
