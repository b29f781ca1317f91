import type { MetricFindValue } from '@grafana/data';
import type { DataQuery } from '@grafana/schema';

import { OFFERED_METRIC_KEYS, OFFERED_SIGNAL_KEYS } from './dimensions';

export const VARIABLE_KINDS = ['metricNames', 'labelValues', 'labelKeys'] as const;
export type VariableKind = (typeof VARIABLE_KINDS)[number];

/**
 * A query variable. `query` holds the same request as text (`metrics()`,
 * `label_values(metric, label)`, `label_keys()` or `label_keys(logs)`): Grafana shows it in the
 * variable list, and a provisioned dashboard may give only the text.
 */
export interface LumoVariableQuery extends DataQuery {
  kind?: VariableKind;
  metric?: string;
  label?: string;
  /** For label keys: the keys that signal accepts (metrics when absent). */
  signal?: string;
  query?: string;
}

export function variableDefinition(q: LumoVariableQuery): string {
  switch (q.kind) {
    case 'labelValues':
      return `label_values(${q.metric ?? ''}, ${q.label ?? ''})`;
    case 'labelKeys':
      return q.signal && q.signal !== 'metrics' ? `label_keys(${q.signal})` : 'label_keys()';
    default:
      return 'metrics()';
  }
}

/** Reads the text form; anything else is left for the editor to show as it stands. */
export function parseVariableText(text: string): Partial<LumoVariableQuery> | undefined {
  const t = text.trim();
  if (/^metrics(\(\s*\))?$/.test(t)) {
    return { kind: 'metricNames' };
  }
  const values = /^label_values\(\s*([^,()]+?)\s*,\s*([^,()]+?)\s*\)$/.exec(t);
  if (values) {
    return { kind: 'labelValues', metric: values[1], label: values[2] };
  }
  const keys = /^label_keys(?:\(\s*(metrics|logs|traces)?\s*\))?$/.exec(t);
  if (keys) {
    return { kind: 'labelKeys', signal: keys[1] ?? 'metrics' };
  }
  return undefined;
}

/** The variable query with its kind filled in from the text form when only that was saved. */
export function normalizeVariableQuery(raw: LumoVariableQuery | string | undefined): LumoVariableQuery {
  const q: LumoVariableQuery = typeof raw === 'string' ? { refId: 'variable', query: raw } : { refId: 'variable', ...raw };
  if (!q.kind && typeof q.query === 'string') {
    Object.assign(q, parseVariableText(q.query) ?? {});
  }
  q.kind = q.kind ?? 'metricNames';
  q.query = variableDefinition(q);
  return q;
}

/** The fixed label keys a signal accepts, one spelling per field. */
export function labelKeysOf(signal: string | undefined): string[] {
  return signal === 'logs' || signal === 'traces' ? [...OFFERED_SIGNAL_KEYS] : [...OFFERED_METRIC_KEYS];
}

export function toMetricFindValues(values: string[]): MetricFindValue[] {
  return values.map((text) => ({ text, value: text }));
}
