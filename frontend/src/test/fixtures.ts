import { FieldType, type DataFrame, type Field } from '@grafana/data';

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
      fields: frame.fields.map((f) => ({ name: f.name, type: f.type, config: f.config })),
    },
    data: { values: frame.fields.map((f) => f.values) },
  };
}
