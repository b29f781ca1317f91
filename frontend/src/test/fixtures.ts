import { dateTime, FieldType, type DataFrame, type DataQueryRequest, type Field } from '@grafana/data';

import type { LumoQuery } from '../types';

function field(name: string, type: FieldType, values: unknown[]): Field {
  return { name, type, config: {}, values };
}

export interface LogRow {
  id: string;
  body: string;
  traceID?: string;
  labels?: string;
}

/** A "Logs" frame shaped like the backend's: seven fields, JSON labels, paging metadata. */
export function logsFrame(rows: LogRow[], next: number[] = [], refId = 'A'): DataFrame {
  return {
    name: 'Logs',
    refId,
    length: rows.length,
    meta: {
      preferredVisualisationType: 'logs',
      custom: { completeTrace: false, hasMore: next.length > 0, lumoJsonFields: ['labels'], lumoSignal: 'logs', nextPageToken: next },
      notices: next.length
        ? [{ severity: 'warning', text: 'More results are available. Use nextPageToken with the same query to request the next page.' }]
        : undefined,
    },
    fields: [
      field('timestamp', FieldType.time, rows.map((_, i) => 1700000000000 - i)),
      field('body', FieldType.string, rows.map((r) => r.body)),
      field('severity', FieldType.string, rows.map(() => 'info')),
      field('id', FieldType.string, rows.map((r) => r.id)),
      field('labels', FieldType.string, rows.map((r) => r.labels ?? '{"lumo.collector.id":"c1"}')),
      field('traceID', FieldType.string, rows.map((r) => r.traceID ?? '')),
      field('spanID', FieldType.string, rows.map(() => '')),
    ],
  };
}

export function tracesTable(ids: string[], refId = 'A'): DataFrame {
  return {
    name: 'Traces',
    refId,
    length: ids.length,
    fields: [
      field('TraceID', FieldType.string, ids),
      field('SpanCount', FieldType.number, ids.map(() => 3)),
    ],
  };
}

/** The JSON form of a frame as Grafana's /api/ds/query answers it. */
export function frameJson(frame: DataFrame) {
  return {
    schema: {
      name: frame.name,
      refId: frame.refId,
      meta: frame.meta,
      fields: frame.fields.map((f) => ({ name: f.name, type: f.type, config: f.config, labels: f.labels })),
    },
    data: { values: frame.fields.map((f) => f.values) },
  };
}

interface FakeVariable {
  name: string;
  value: string | string[];
  multi?: boolean;
  includeAll?: boolean;
  /** The values "All" stands for. */
  options?: string[];
}

/**
 * A template service that interpolates the way Grafana's does for what the plugin relies on:
 * `$name`, `${name}` and `[[name]]`, scoped variables first, a format function given the value
 * (an array for several values, all options for "All").
 */
export function fakeTemplateSrv(variables: FakeVariable[]) {
  const valueOf = (name: string, scoped?: Record<string, { value: unknown }>): unknown => {
    if (scoped?.[name] !== undefined) {
      return scoped[name].value;
    }
    const v = variables.find((x) => x.name === name);
    if (!v) {
      return undefined;
    }
    const all = Array.isArray(v.value) ? v.value.includes('$__all') : v.value === '$__all';
    return all ? (v.options ?? []) : v.value;
  };
  return {
    getVariables: () =>
      variables.map((v) => ({ name: v.name, multi: !!v.multi, includeAll: !!v.includeAll, current: { value: v.value } })),
    replace: (text?: string, scoped?: Record<string, { value: unknown }>, format?: unknown) =>
      (text ?? '').replace(/\$(\w+)|\[\[(\w+)\]\]|\$\{(\w+)\}/g, (match, a, b, c) => {
        const value = valueOf(a ?? b ?? c, scoped);
        if (value === undefined) {
          return match;
        }
        if (typeof format === 'function') {
          return format(value);
        }
        return Array.isArray(value) ? (value.length === 1 ? value[0] : `{${value.join(',')}}`) : String(value);
      }),
    containsTemplate: () => false,
    updateTimeRange: () => {},
  };
}

/** A query request as a panel in Explore sends it, over [fromMs, toMs]. */
export function queryRequest(
  targets: LumoQuery[],
  opts: { fromMs: number; toMs: number; intervalMs: number; maxDataPoints: number; requestId: string }
): DataQueryRequest<LumoQuery> {
  const from = dateTime(opts.fromMs);
  const to = dateTime(opts.toMs);
  return {
    requestId: opts.requestId,
    interval: `${opts.intervalMs / 60000}m`,
    intervalMs: opts.intervalMs,
    maxDataPoints: opts.maxDataPoints,
    range: { from, to, raw: { from, to } },
    scopedVars: {},
    targets,
    timezone: 'utc',
    app: 'explore',
    startTime: 0,
  } as DataQueryRequest<LumoQuery>;
}
