/** Queries run the way a Grafana panel runs them, and what the data source last sent. */
import * as GrafanaData from '@grafana/data';
import type * as React from 'react';

import { LOG_START_MS } from './backend.ts';
import { harness, type AnyProps } from './harness.ts';

export type DataSourceLike = AnyProps & {
  query: (request: AnyProps) => { subscribe: (o: { next: (r: AnyProps) => void; error?: (e: unknown) => void }) => void };
  getTagKeys: (o: AnyProps) => Promise<Array<{ text: string }>>;
  getTagValues: (o: AnyProps) => Promise<Array<{ text: string }>>;
  getLogRowContext: (row: AnyProps, o: AnyProps) => Promise<{ data: AnyProps[] }>;
  variables: { editor: React.ComponentType<AnyProps> };
};

export function panelRequest(targets: AnyProps[], extra: AnyProps = {}): AnyProps {
  const from = GrafanaData.dateTime(LOG_START_MS);
  const to = GrafanaData.dateTime(LOG_START_MS + 3_600_000);
  return {
    requestId: `panel-${Math.random()}`,
    interval: '1m',
    intervalMs: 60000,
    range: { from, to, raw: { from, to } },
    scopedVars: {},
    targets,
    timezone: 'utc',
    app: 'dashboard',
    startTime: Date.now(),
    ...extra,
  };
}

export function runQuery(ds: DataSourceLike, request: AnyProps): Promise<AnyProps> {
  return new Promise((resolve, reject) => {
    let last: AnyProps | undefined;
    ds.query(request).subscribe({ next: (r) => (last = r), error: reject });
    // The stand-in backend answers at once; the last answer is the whole result.
    setTimeout(() => resolve(last ?? {}), 50);
  });
}

export function sentQueries(): AnyProps[] {
  const last = [...harness.requests].reverse().find((r) => r.url.startsWith('/api/ds/query'));
  return ((last?.data as { queries?: AnyProps[] })?.queries ?? []).map((q) => {
    const { datasource: _d, datasourceId: _i, intervalMs: _m, maxDataPoints: _p, queryCachingTTL: _t, ...rest } = q;
    return rest;
  });
}
