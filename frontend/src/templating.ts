import type { AdHocVariableFilter, ScopedVars } from '@grafana/data';
import type { TemplateSrv } from '@grafana/runtime';

import { sameField, SIGNAL_LABEL_KEYS } from './dimensions';
import { sanitizeQuery, signalOf } from './query';
import { MAX_LIMIT, type LumoQuery } from './types';

/** Grafana's value of a variable whose "All" option is selected. */
const ALL_VALUE = '$__all';

/** `$name`, `${name}`, `${name:format}`, `${name.path}` and `[[name]]`, as Grafana reads them. */
const VARIABLE_REFERENCE = /\$(\w+)|\[\[(\w+?)(?::(\w+))?\]\]|\$\{(\w+)(?:\.([^:}]+))?(?::([^}]+))?\}/g;

/** Joins the values of a multi-value variable inside one replaced text; never typed by anyone. */
const VALUE_SEPARATOR = '\u001f';

export function variableNames(text: string): string[] {
  const names: string[] = [];
  for (const match of text.matchAll(VARIABLE_REFERENCE)) {
    names.push(match[1] ?? match[2] ?? match[4]);
  }
  return names;
}

/** True when the whole text is one variable reference, with nothing around it. */
function isSingleReference(text: string): boolean {
  const trimmed = text.trim();
  const matches = [...trimmed.matchAll(VARIABLE_REFERENCE)];
  return matches.length === 1 && matches[0][0] === trimmed;
}

interface VariableInfo {
  multi: boolean;
  includeAll: boolean;
  all: boolean;
}

function variableInfo(templates: TemplateSrv, name: string): VariableInfo | undefined {
  const variable = templates.getVariables?.().find((v) => v.name === name) as
    | { multi?: boolean; includeAll?: boolean; current?: { value?: unknown } }
    | undefined;
  if (!variable) {
    return undefined;
  }
  const value = variable.current?.value;
  const all = Array.isArray(value) ? value.includes(ALL_VALUE) : value === ALL_VALUE;
  return { multi: !!variable.multi, includeAll: !!variable.includeAll, all };
}

/** The values a text stands for: one text, or one per selected value of a multi-value variable. */
export function expandText(templates: TemplateSrv, text: string, scopedVars: ScopedVars): string[] {
  const replaced = templates.replace(text, scopedVars, (value: unknown) =>
    Array.isArray(value) ? value.map(String).join(VALUE_SEPARATOR) : String(value ?? '')
  );
  return replaced.split(VALUE_SEPARATOR);
}

/**
 * Says, for the editor, when a label filter's value cannot be sent as it stands: the store matches
 * one value per label, so a multi-value variable works only while one value (or All) is chosen.
 */
export function labelValueNote(templates: TemplateSrv | undefined, value: string): string | undefined {
  if (!templates) {
    return undefined;
  }
  for (const name of variableNames(value)) {
    const info = variableInfo(templates, name);
    if (info?.multi) {
      return (
        `$${name} can hold several values, but a label filter matches exactly one: the query fails ` +
        `while more than one value is selected${isSingleReference(value) ? '; All removes the filter' : ''}.`
      );
    }
  }
  return undefined;
}

export type Resolution = { query: LumoQuery; error?: undefined } | { query: LumoQuery; error: string };

function describeFilter(filter: AdHocVariableFilter): string {
  const value = filter.values && filter.values.length > 0 ? filter.values.join(', ') : filter.value;
  return `${filter.key} ${filter.operator} ${value}`;
}

/**
 * Applies ad-hoc filters to a resolved target. Only equality can be expressed; metric targets take
 * every key (the backend names a key it cannot map), log listings and trace searches only the
 * indexed keys, and a trace lookup none (it always shows the whole trace).
 */
function applyFilters(query: LumoQuery, filters: AdHocVariableFilter[]): Resolution {
  const signal = signalOf(query);
  if (filters.length === 0 || (signal === 'traces' && query.traceId)) {
    return { query };
  }
  const labels = { ...(query.labels ?? {}) };
  for (const filter of filters) {
    if (!filter.key) {
      continue;
    }
    if (signal !== 'metrics' && !SIGNAL_LABEL_KEYS.includes(filter.key)) {
      continue;
    }
    const values = filter.operator === '=|' ? (filter.values ?? []) : [filter.value];
    if ((filter.operator !== '=' && filter.operator !== '=|') || values.length !== 1) {
      return {
        query,
        error: `The ad-hoc filter ${describeFilter(filter)} cannot be applied: Zemtra label filters match one value exactly`,
      };
    }
    const value = values[0];
    // Another spelling of the same field filters the same thing.
    const twin = Object.keys(labels).find((k) => sameField(k, filter.key));
    if (twin !== undefined && labels[twin] !== value) {
      return {
        query,
        error: `The ad-hoc filter ${filter.key} = ${value} contradicts this query's filter ${twin} = ${labels[twin]}`,
      };
    }
    if (twin === undefined) {
      labels[filter.key] = value;
    }
  }
  return { query: { ...query, labels } };
}

/**
 * Resolves dashboard variables and ad-hoc filters in a target, or says why it cannot be sent.
 *
 * Free text (metric, search, trace ID) takes variables as Grafana formats them. A label filter
 * value must come out as one value: a variable set to All drops the filter (any value matches),
 * and several selected values cannot be expressed, so the target is refused rather than sent with
 * a value that matches nothing. Group-by entries expand to one dimension per selected value.
 */
export function resolveQuery(
  templates: TemplateSrv,
  query: LumoQuery,
  scopedVars: ScopedVars,
  filters: AdHocVariableFilter[] = []
): Resolution {
  const out: LumoQuery = sanitizeQuery(query);
  const replace = (text: string | undefined) => (text === undefined ? undefined : templates.replace(text, scopedVars));
  if (out.metric !== undefined) {
    out.metric = replace(out.metric);
  }
  if (out.search !== undefined) {
    out.search = replace(out.search);
  }
  if (out.traceId !== undefined) {
    out.traceId = replace(out.traceId);
  }
  if (out.legendFormat !== undefined) {
    out.legendFormat = replace(out.legendFormat);
  }
  if (out.interval !== undefined) {
    out.interval = replace(out.interval);
  }
  let error: string | undefined;
  if (out.labels) {
    const labels: Record<string, string> = {};
    for (const [key, value] of Object.entries(out.labels)) {
      const names = variableNames(value);
      const scoped = names.some((name) => scopedVars?.[name] !== undefined);
      if (!scoped && isSingleReference(value) && variableInfo(templates, names[0])?.all) {
        continue;
      }
      const values = expandText(templates, value, scopedVars);
      if (values.length !== 1) {
        error ??=
          `The label filter ${key} = ${value} stands for ${values.length} values (${values.join(', ')}); ` +
          'Zemtra label filters match one value: choose one value or All';
        labels[key] = value;
        continue;
      }
      labels[key] = values[0];
    }
    out.labels = labels;
  }
  if (out.groupBy) {
    const dimensions: string[] = [];
    for (const entry of out.groupBy) {
      for (const dimension of expandText(templates, entry, scopedVars)) {
        if (dimension !== '' && !dimensions.includes(dimension)) {
          dimensions.push(dimension);
        }
      }
    }
    out.groupBy = dimensions;
  }
  // A busy hour holds more traces than the backend's default of 100, and the store refuses a
  // search that matches more than its limit instead of cutting it, so ask for all it can list.
  if (signalOf(out) === 'traces' && !out.traceId && out.limit === undefined) {
    out.limit = MAX_LIMIT;
  }
  if (error) {
    return { query: out, error };
  }
  return applyFilters(out, filters);
}
