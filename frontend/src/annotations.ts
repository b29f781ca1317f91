import type { AnnotationEvent, AnnotationQuery, AnnotationSupport, DataFrame, Field } from '@grafana/data';
import { of } from 'rxjs';

import { fieldValues, isLogsFrame } from './frames';
import { normalizeQuery, signalOf } from './query';
import type { LumoQuery } from './types';

/** Which targets can mark a graph: log lines and trace searches. */
export function isAnnotationTarget(query: Partial<LumoQuery> | undefined): boolean {
  if (!query) {
    return false;
  }
  const signal = signalOf(query);
  return (signal === 'logs' && query.operation !== 'count') || (signal === 'traces' && !query.traceId);
}

function column(frame: DataFrame, name: string): unknown[] | undefined {
  const field: Field | undefined = frame.fields.find((f) => f.name === name);
  return field ? fieldValues(field) : undefined;
}

function time(value: unknown): number | undefined {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value !== '' ? Number(value) : NaN;
  return Number.isFinite(n) ? n : undefined;
}

function labelObject(value: unknown): Record<string, unknown> {
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return {};
    }
  }
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
}

/** One event per log line: its time, its body, and its level, service and host as tags. */
function logEvents(frame: DataFrame): AnnotationEvent[] {
  const times = column(frame, 'timestamp') ?? [];
  const bodies = column(frame, 'body') ?? [];
  const levels = column(frame, 'severity') ?? [];
  const labels = column(frame, 'labels') ?? [];
  const events: AnnotationEvent[] = [];
  for (let row = 0; row < frame.length; row++) {
    const at = time(times[row]);
    if (at === undefined) {
      continue;
    }
    const l = labelObject(labels[row]);
    const tags = [text(levels[row]), text(l['resource.service.name']), text(l['resource.host.name'])].filter((t) => t !== '');
    events.push({ time: at, timeEnd: at, text: text(bodies[row]), tags });
  }
  return events;
}

/** One region per trace, from its first span to its last, with its services as tags. */
function traceEvents(frame: DataFrame): AnnotationEvent[] {
  const ids = column(frame, 'TraceID') ?? [];
  const firsts = column(frame, 'FirstSpan') ?? [];
  const lasts = column(frame, 'LastSpan') ?? [];
  const counts = column(frame, 'SpanCount') ?? [];
  const services = column(frame, 'Services') ?? [];
  const operations = column(frame, 'Operations') ?? [];
  const events: AnnotationEvent[] = [];
  for (let row = 0; row < frame.length; row++) {
    const start = time(firsts[row]);
    if (start === undefined) {
      continue;
    }
    const end = time(lasts[row]) ?? start;
    const tags = text(services[row])
      .split(', ')
      .filter((t) => t !== '');
    const spans = text(counts[row]);
    events.push({
      time: start,
      timeEnd: Math.max(start, end),
      isRegion: end > start,
      title: text(operations[row]),
      text: `Trace ${text(ids[row])}${spans ? ` (${spans} spans)` : ''}: ${text(operations[row])}`,
      tags,
    });
  }
  return events;
}

export function framesToAnnotations(frames: DataFrame[]): AnnotationEvent[] {
  const events: AnnotationEvent[] = [];
  for (const frame of frames) {
    if (isLogsFrame(frame) || frame.name === 'Logs') {
      events.push(...logEvents(frame));
    } else if (frame.name === 'Traces') {
      events.push(...traceEvents(frame));
    }
  }
  return events;
}

export const annotationSupport: AnnotationSupport<LumoQuery> = {
  getDefaultQuery: () => ({ signal: 'logs' }),
  prepareQuery(anno: AnnotationQuery<LumoQuery>) {
    const target = anno.target;
    if (!isAnnotationTarget(target)) {
      return undefined;
    }
    return { ...normalizeQuery(target as LumoQuery), refId: target?.refId || 'Anno' };
  },
  processEvents(_anno: AnnotationQuery<LumoQuery>, frames: DataFrame[]) {
    return of(framesToAnnotations(frames));
  },
};
