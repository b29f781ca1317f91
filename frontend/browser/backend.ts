/**
 * The stand-in for the plugin's backend and the store behind it: a small fixed store answering
 * the resource routes and data queries as the real plugin does, and the data source settings
 * Grafana hands the plugin.
 */
import * as GrafanaRuntime from '@grafana/runtime';
import * as Rxjs from 'rxjs';

import { harness } from './harness.ts';

/** Answers the data source's resource calls with a small fixed store. */
const LABEL_VALUES: Record<string, string[]> = {
  'host.name': ['web-1', 'web-2'],
  'resource.host.name': ['web-1', 'web-2'],
  'service.name': ['checkout', 'payments'],
  'resource.service.name': ['checkout', 'payments'],
};

/**
 * Page tokens as the store issues them: each continues one listing over the exact range that
 * issued it, and the store refuses it over any other.
 */
const issuedTokens: Array<{ from: number; to: number; offset: number }> = [];
const LOG_QUERY_FAILED = 'Zemtra log query failed; check indexed filters, range and permissions';

/** Thirty log lines of the checkout service, one a second, as the store keeps them. */
export const LOG_START_MS = 1_765_800_000_000;
export const LOG_LINES = Array.from({ length: 30 }, (_, i) => ({
  ms: LOG_START_MS + i * 1000,
  id: `r${String(i).padStart(2, '0')}`,
  body: `checkout step ${i}`,
  labels: JSON.stringify({ 'lumo.collector.id': 'c1', 'resource.service.name': 'checkout' }),
}));

/** Three traces of the last hour, in the store's order (by trace ID). */
const TRACES = [
  { id: '0af7651916cd43dd8448eb211c80319c', first: LOG_START_MS + 1_000, last: LOG_START_MS + 1_420, spans: 7, services: 'frontend, cart', ops: 'GET /cart' },
  { id: '4bf92f3577b34da6a3ce929d0e0e4736', first: LOG_START_MS + 20_000, last: LOG_START_MS + 20_035, spans: 3, services: 'frontend', ops: 'GET /cart' },
  { id: 'c8a2b3e9f0d14e6b9a7c5d3e1f2a4b6c', first: LOG_START_MS + 9_000, last: LOG_START_MS + 11_250, spans: 12, services: 'frontend, cart, db', ops: 'GET /cart, SELECT' },
];

interface SentQuery {
  refId: string;
  signal?: string;
  traceId?: string;
  metric?: string;
  labels?: Record<string, string>;
  limit?: number;
  groupBy?: string[];
  search?: string;
  pageToken?: number[];
  intervalMs?: number;
}

function frameJson(name: string, refId: string, meta: unknown, fields: Array<{ name: string; type: string; values: unknown[]; labels?: unknown }>) {
  return {
    schema: { name, refId, meta, fields: fields.map((f) => ({ name: f.name, type: f.type, labels: f.labels })) },
    data: { values: fields.map((f) => f.values) },
  };
}

/** The backend's answers to data queries: a metric series, a page of logs, a trace search refused. */
function answerQueries(body: { queries: SentQuery[]; from: string; to: string }) {
  const results: Record<string, unknown> = {};
  for (const q of body.queries) {
    const from = Number(body.from);
    const to = Number(body.to);
    if (q.signal === 'traces' && !q.traceId && q.search !== 'GET /cart') {
      results[q.refId] = { status: 502, error: 'trace search exceeds requested limit; narrow the search or increase the limit up to 1000', frames: [] };
    } else if (q.signal === 'traces' && !q.traceId) {
      results[q.refId] = {
        status: 200,
        frames: [
          frameJson('Traces', q.refId, undefined, [
            { name: 'TraceID', type: 'string', values: TRACES.map((t) => t.id) },
            { name: 'FirstSpan', type: 'time', values: TRACES.map((t) => t.first) },
            { name: 'LastSpan', type: 'time', values: TRACES.map((t) => t.last) },
            { name: 'SpanCount', type: 'number', values: TRACES.map((t) => t.spans) },
            { name: 'Services', type: 'string', values: TRACES.map((t) => t.services) },
            { name: 'Operations', type: 'string', values: TRACES.map((t) => t.ops) },
          ]),
        ],
      };
    } else if (q.signal === 'logs') {
      let offset = 0;
      if (q.pageToken?.length) {
        const issued = issuedTokens[q.pageToken[0]];
        if (!issued || issued.from !== from || issued.to !== to) {
          results[q.refId] = { status: 502, error: LOG_QUERY_FAILED, frames: [] };
          continue;
        }
        offset = issued.offset;
      }
      const service = q.labels?.['resource.service.name'] ?? q.labels?.['service.name'];
      const limit = q.limit ?? 100;
      const matching = LOG_LINES.filter((l) => l.ms >= from && l.ms < to && (!service || service === 'checkout')).sort((a, b) => b.ms - a.ms);
      const rows = matching.slice(offset, offset + limit);
      let token: number[] = [];
      if (offset + limit < matching.length) {
        issuedTokens.push({ from, to, offset: offset + limit });
        token = [issuedTokens.length - 1];
      }
      const meta = {
        preferredVisualisationType: 'logs',
        custom: { lumoSignal: 'logs', lumoJsonFields: ['labels'], nextPageToken: token, hasMore: token.length > 0 },
      };
      results[q.refId] = {
        status: 200,
        frames: [
          frameJson('Logs', q.refId, meta, [
            { name: 'timestamp', type: 'time', values: rows.map((r) => r.ms) },
            { name: 'body', type: 'string', values: rows.map((r) => r.body) },
            { name: 'severity', type: 'string', values: rows.map(() => 'info') },
            { name: 'id', type: 'string', values: rows.map((r) => r.id) },
            { name: 'labels', type: 'string', values: rows.map((r) => r.labels) },
            { name: 'traceID', type: 'string', values: rows.map(() => '') },
            { name: 'spanID', type: 'string', values: rows.map(() => '') },
          ]),
        ],
      };
    } else {
      const metric = q.metric ?? '';
      const host = q.labels?.['resource.host.name'] ?? q.labels?.['host.name'];
      // Stored series of two hosts that share everything else; each bucket is the panel's step.
      const hosts = host ? [host] : ['web-1', 'web-2'];
      const step = Math.max(q.intervalMs ?? 60_000, 1);
      const times = Array.from({ length: Math.min(60, Math.floor((to - from) / step)) }, (_, i) => from + i * step);
      results[q.refId] = {
        status: 200,
        frames: hosts.map((h, n) =>
          frameJson(metric, q.refId, undefined, [
            { name: 'Time', type: 'time', values: times },
            {
              name: metric,
              type: 'number',
              values: times.map((_, i) => 1.5 + n + Math.sin(i / 5) / 2),
              labels: {
                'lumo.metric.unit': 's',
                'lumo.metric.kind': 'sum',
                'lumo.metric.temporality': 'cumulative',
                'lumo.value.type': 'double',
                'lumo.series.id': n === 0 ? '9f86d081884c7d65' : '2c26b46b68ffc68f',
                'resource.host.name': h,
                'resource.service.name': 'checkout',
              },
            },
          ])
        ),
      };
    }
  }
  return { results };
}

/** Routes the data source's requests to this stand-in; the harness records every one. */
export function installBackend() {
  GrafanaRuntime.setBackendSrv({
    fetch: (req: { url: string; params?: Record<string, string>; data?: unknown }) => {
      harness.requests.push({ url: req.url, params: req.params, data: req.data });
      let data: unknown = [];
      if (req.url.endsWith('/resources/metrics')) {
        data = ['system.cpu.time', 'system.memory.usage', 'system.network.io'];
      } else if (req.url.endsWith('/resources/labels')) {
        data = req.params?.metric === 'system.cpu.time' ? (LABEL_VALUES[req.params?.label ?? ''] ?? []) : [];
      } else if (req.url.startsWith('/api/ds/query')) {
        data = answerQueries(req.data as { queries: SentQuery[]; from: string; to: string });
      }
      return Rxjs.of({ data, status: 200, ok: true, url: req.url, statusText: 'OK', redirected: false, type: 'basic', headers: new Headers() });
    },
  } as unknown as GrafanaRuntime.BackendSrv);
}

export const instanceSettings = {
  id: 7,
  uid: 'zemtra-test',
  type: 'lumo-zemtra-datasource',
  name: 'Zemtra',
  access: 'proxy',
  readOnly: false,
  jsonData: {},
  meta: { id: 'lumo-zemtra-datasource', name: 'Zemtra', info: { logos: { small: 'img/logo.svg' } } },
};

export const newDataSource = {
  id: 7,
  uid: 'zemtra-test',
  orgId: 1,
  name: 'Zemtra',
  type: 'lumo-zemtra-datasource',
  typeName: 'Zemtra',
  typeLogoUrl: 'img/logo.svg',
  access: 'proxy',
  url: '',
  user: '',
  database: '',
  basicAuth: false,
  basicAuthUser: '',
  isDefault: false,
  withCredentials: false,
  readOnly: false,
  jsonData: {},
  secureJsonFields: {},
};
