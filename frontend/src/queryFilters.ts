import { normalizeQuery, labelKeysFor, signalOf } from './query';
import { sameField } from './dimensions';
import type { LumoQuery } from './types';

export type FilterAction = 'FILTER_FOR' | 'FILTER_OUT';

/**
 * Changes a query from a value in the log details ("filter for" / "filter out").
 *
 * Label filters are equalities on the indexed keys, so filtering for a value sets the filter (in
 * place of any other value of the same field, whatever its spelling), while filtering out can only
 * take back a filter for that very value: the store has no "not equal". Keys the signal cannot
 * filter on leave the query as it is. With `toggle`, filtering for a value already filtered for
 * takes the filter away, as Explore's toggle buttons expect.
 */
export function applyFilterAction(
  query: LumoQuery,
  action: FilterAction,
  key: string | undefined,
  value: string | undefined,
  toggle: boolean
): LumoQuery {
  if (!key || value === undefined || !labelKeysFor(signalOf(query)).includes(key)) {
    return query;
  }
  const labels = { ...(query.labels ?? {}) };
  const present = Object.keys(labels).filter((k) => sameField(k, key));
  if (action === 'FILTER_OUT') {
    const matching = present.filter((k) => labels[k] === value);
    if (matching.length === 0) {
      return query;
    }
    matching.forEach((k) => delete labels[k]);
    return normalizeQuery({ ...query, labels });
  }
  if (toggle && labels[key] === value) {
    delete labels[key];
    return normalizeQuery({ ...query, labels });
  }
  present.forEach((k) => delete labels[k]);
  labels[key] = value;
  return normalizeQuery({ ...query, labels });
}

export function hasFilter(query: LumoQuery, key: string | undefined, value: string | undefined): boolean {
  return !!key && value !== undefined && query.labels?.[key] === value;
}
