import { FieldType, type DataFrame, type DataQueryError, type Field } from '@grafana/data';

import { fieldValues } from './frames';
import { MAX_LIMIT } from './types';

/** Column titles of the trace search table, by the backend's field names. */
const TITLES: Record<string, string> = {
  TraceID: 'Trace ID',
  FirstSpan: 'Start time',
  Duration: 'Duration',
  SpanCount: 'Spans',
  Services: 'Services',
  Operations: 'Operations',
  LastSpan: 'End time',
};

/** The order a reader scans a trace list in: which trace, when, how long, then the details. */
const ORDER = ['TraceID', 'FirstSpan', 'Duration', 'SpanCount', 'Services', 'Operations', 'LastSpan'];

export function isTraceSearchTable(frame: DataFrame): boolean {
  return frame.name === 'Traces' && frame.fields.some((f) => f.name === 'TraceID');
}

function millis(value: unknown): number | undefined {
  return typeof value === 'number' && Number.isFinite(value) ? value : undefined;
}

/**
 * The trace search table as a reader wants it: titled columns, a duration (first span start to
 * last span end), newest trace first. The backend's field names stay, so links, annotations and
 * transformations that name them keep working.
 */
export function showTraceSearchTable(frame: DataFrame): DataFrame {
  if (!isTraceSearchTable(frame) || frame.fields.some((f) => f.name === 'Duration')) {
    return frame;
  }
  const column = (name: string): unknown[] => {
    const field = frame.fields.find((f) => f.name === name);
    return field ? fieldValues(field) : [];
  };
  const starts = column('FirstSpan').map(millis);
  const ends = column('LastSpan').map(millis);
  const rows = Array.from({ length: frame.length }, (_, i) => i);
  const durations = rows.map((i) => {
    const start = starts[i];
    const end = ends[i];
    return start !== undefined && end !== undefined ? Math.max(0, end - start) : null;
  });
  // Newest first; a trace without a start goes last. Array sort is stable, so traces that
  // started together keep the store's order.
  const order = rows.slice().sort((a, b) => {
    const sa = starts[a];
    const sb = starts[b];
    if (sa === undefined || sb === undefined) {
      return (sa === undefined ? 1 : 0) - (sb === undefined ? 1 : 0);
    }
    return sb - sa;
  });
  const duration: Field = { name: 'Duration', type: FieldType.number, config: { unit: 'ms' }, values: durations };
  const all = [...frame.fields, duration];
  const rank = (f: Field) => {
    const i = ORDER.indexOf(f.name);
    return i < 0 ? ORDER.length : i;
  };
  const fields = all
    .map((f, i) => ({ f, i }))
    .sort((a, b) => rank(a.f) - rank(b.f) || a.i - b.i)
    .map(({ f }) => {
      const values = fieldValues(f);
      const title = TITLES[f.name];
      const config = title && f.config?.displayName === undefined ? { ...f.config, displayName: title } : f.config;
      return { ...f, config, values: order.map((row) => values[row]) };
    });
  return { ...frame, fields, meta: { ...frame.meta, preferredVisualisationType: 'table' } };
}

/** The start of the backend's refusal of a search that matches more traces than its limit. */
export const TRACE_SEARCH_OVER_LIMIT = 'trace search exceeds requested limit';

export function traceSearchHint(limit: number | undefined): string {
  const effective = limit ?? MAX_LIMIT;
  return effective < MAX_LIMIT
    ? `More traces match than the limit of ${effective}. Raise the limit (up to ${MAX_LIMIT}), or shorten the time range or add filters.`
    : `More than ${MAX_LIMIT} traces match. Shorten the time range, or narrow the search with a span name, a label filter or a minimum severity.`;
}

/**
 * Grafana shows a target's error under its query; the backend's refusal of too many traces is
 * said there once, in words that tell what to change for this target's limit.
 */
export function rewordTraceRefusal(error: DataQueryError, limit: number | undefined): DataQueryError {
  const text = error.message ?? error.data?.message ?? '';
  if (!text.startsWith(TRACE_SEARCH_OVER_LIMIT)) {
    return error;
  }
  const hint = traceSearchHint(limit);
  const out: DataQueryError = { ...error, message: hint };
  if (error.data) {
    out.data = { ...error.data, message: hint };
  }
  return out;
}
