/**
 * The browser's half of Grafana's chain: the plugin's answers exactly as Grafana's server sends
 * them to the browser (the Go plugin SDK's JSON, written by the conformance suite from the real
 * plugin), read by @grafana/runtime and then by this data source's own response handling.
 *
 * The answers come from test-output/conformance/ when the suite has just run, otherwise from the
 * copy under src/test/sdk-answers/ that the suite keeps equal to what the plugin answers.
 */
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import {
  FieldType,
  LoadingState,
  type DataFrame,
  type DataQueryRequest,
  type DataQueryResponse,
  type DataSourceInstanceSettings,
  type Field,
} from '@grafana/data';
import {
  setBackendSrv,
  setTemplateSrv,
  toDataQueryResponse,
  type BackendDataSourceResponse,
  type BackendSrv,
  type BackendSrvRequest,
  type TemplateSrv,
} from '@grafana/runtime';
import { lastValueFrom, of, throwError } from 'rxjs';

import { LumoDataSource } from './datasource';
import { fieldValues, MORE_LOG_LINES_NOTICE, nextPageToken } from './frames';
import { fakeTemplateSrv, queryRequest } from './test/fixtures';
import type { LumoOptions, LumoQuery } from './types';

// jsdom's URL knows no file paths; the module's own path is plain text.
const here = dirname(decodeURIComponent(new URL(import.meta.url).pathname));
const fresh = join(here, '..', '..', 'test-output', 'conformance');
const committed = join(here, 'test', 'sdk-answers');

function answer(name: string): BackendDataSourceResponse {
  const dir = existsSync(join(fresh, `${name}.json`)) ? fresh : committed;
  return JSON.parse(readFileSync(join(dir, `${name}.json`), 'utf8')) as BackendDataSourceResponse;
}

const settings: DataSourceInstanceSettings<LumoOptions> = {
  id: 1,
  uid: 'zemtra-fixed',
  type: 'lumo-zemtra-datasource',
  name: 'Zemtra',
  access: 'proxy',
  readOnly: false,
  jsonData: {},
  meta: { id: 'lumo-zemtra-datasource', name: 'Zemtra' } as DataSourceInstanceSettings['meta'],
};

let sent: LumoQuery[][];
let reply: () => { status: number; body: BackendDataSourceResponse };

beforeEach(() => {
  sent = [];
  // /api/ds/query answers 200 when every query succeeded and 400 when one failed; backendSrv
  // turns the 400 into an error that still carries the body.
  const fetch = (req: BackendSrvRequest) => {
    sent.push((req.data as { queries: LumoQuery[] }).queries);
    const { status, body } = reply();
    const res = { data: body, status, ok: status === 200, url: req.url, headers: new Headers(), redirected: false, statusText: '', type: 'basic', config: req };
    return status === 200 ? of(res) : throwError(() => res);
  };
  setBackendSrv({ fetch } as unknown as BackendSrv);
  setTemplateSrv(fakeTemplateSrv([]) as unknown as TemplateSrv);
});

function request(targets: LumoQuery[]): DataQueryRequest<LumoQuery> {
  return queryRequest(targets, { fromMs: 1699996400000, toMs: 1700000000000, intervalMs: 300000, maxDataPoints: 12, requestId: 'sdk' });
}

async function run(ds: LumoDataSource, name: string, targets: LumoQuery[], status = 200): Promise<DataQueryResponse> {
  reply = () => ({ status, body: answer(name) });
  return lastValueFrom(ds.query(request(targets)));
}

function field(frame: DataFrame, name: string): Field {
  const f = frame.fields.find((candidate) => candidate.name === name);
  if (!f) {
    throw new Error(`frame ${frame.name} has no field ${name}`);
  }
  return f;
}

describe("Grafana's reading of the SDK answers", () => {
  it.each(['metrics-grouped', 'metrics-ungrouped', 'logs-page-1', 'logs-page-2', 'log-volume', 'trace-search', 'trace'])(
    '%s reads as a successful query with frames of its own refId',
    (name) => {
      const rsp = toDataQueryResponse({ data: answer(name) }, [{ refId: 'A' }]);
      expect(rsp.error).toBeUndefined();
      expect(rsp.state).toBe(LoadingState.Done);
      expect(rsp.data.length).toBeGreaterThan(0);
      for (const frame of rsp.data as DataFrame[]) {
        expect(frame.refId).toBe('A');
        for (const f of frame.fields) {
          expect(fieldValues(f)).toHaveLength(frame.length);
        }
      }
    }
  );

  it('keeps a failed target apart from a succeeding one', () => {
    const rsp = toDataQueryResponse({ data: answer('mixed') }, [{ refId: 'A' }, { refId: 'B' }]);
    expect(rsp.errors).toEqual([
      { refId: 'B', message: 'Native reset-aware counter rate aggregation is not available', status: 502 },
    ]);
    expect((rsp.data as DataFrame[]).map((f) => [f.refId, f.name])).toEqual([['A', 'Logs']]);
  });
});

describe('the data source over the SDK answers', () => {
  it('shows metric series with their labels and times', async () => {
    const ds = new LumoDataSource(settings);
    const rsp = await run(ds, 'metrics-grouped', [
      { refId: 'A', signal: 'metrics', metric: 'system.cpu.utilization', operation: 'mean', groupBy: ['service.name'] },
    ]);
    const services = rsp.data.map((frame: DataFrame) => {
      expect(frame.fields.map((f) => [f.name, f.type])).toEqual([
        ['Time', FieldType.time],
        ['system.cpu.utilization', FieldType.number],
      ]);
      expect(typeof fieldValues(frame.fields[0])[0]).toBe('number');
      return frame.fields[1].labels?.['service.name'];
    });
    expect(services.sort()).toEqual(['checkout', 'frontend', 'inventory', 'payments']);
  });

  it('turns a log page into log lines with parsed labels and trace links', async () => {
    const ds = new LumoDataSource(settings);
    const rsp = await run(ds, 'logs-page-1', [{ refId: 'A', signal: 'logs', limit: 5 }]);
    const [logs] = rsp.data as DataFrame[];
    expect(logs.meta?.type).toBe('log-lines');
    expect(logs.meta?.preferredVisualisationType).toBe('logs');
    // The backend's paging notice reaches the panel in our own words, beside "Load more".
    expect(logs.meta?.notices?.[0]).toMatchObject({ severity: 'info', text: MORE_LOG_LINES_NOTICE });
    expect(field(logs, 'timestamp').type).toBe(FieldType.time);
    const labels = field(logs, 'labels');
    expect(labels.type).toBe(FieldType.other);
    for (const value of fieldValues(labels)) {
      expect(value).toEqual(expect.objectContaining({ 'lumo.collector.id': expect.any(String) }));
    }
    expect(field(logs, 'traceID').config.links?.[0]).toMatchObject({ title: 'Open trace', internal: { datasourceUid: 'zemtra-fixed' } });
  });

  it('loads the next page through the token of the first and shows both', async () => {
    const ds = new LumoDataSource(settings);
    const target: LumoQuery = { refId: 'A', signal: 'logs', limit: 5 };
    const first = (await run(ds, 'logs-page-1', [target])).data[0] as DataFrame;
    const token = nextPageToken(first);
    expect(token?.length).toBeGreaterThan(0);

    ds.loadMore(target, token!);
    const both = (await run(ds, 'logs-page-2', [target])).data[0] as DataFrame;
    expect(sent[1][0].pageToken).toEqual(token);
    const second = toDataQueryResponse({ data: answer('logs-page-2') }).data[0] as DataFrame;
    expect(both.length).toBe(first.length + second.length);
    expect(fieldValues(field(both, 'id'))).toEqual([...fieldValues(field(first, 'id')), ...fieldValues(field(second, 'id'))]);
    expect(nextPageToken(both)).toEqual(nextPageToken(second));
  });

  it('shows the log volume as counts over time', async () => {
    const ds = new LumoDataSource(settings);
    const [volume] = (await run(ds, 'log-volume', [{ refId: 'A', signal: 'logs', operation: 'count' }])).data as DataFrame[];
    expect(volume.fields.map((f) => [f.name, f.type])).toEqual([
      ['Time', FieldType.time],
      ['Log count', FieldType.number],
    ]);
    expect(fieldValues(volume.fields[1]).reduce((a, b) => (a as number) + (b as number), 0)).toBe(720);
  });

  it('links every trace of the search table', async () => {
    const ds = new LumoDataSource(settings);
    const [table] = (await run(ds, 'trace-search', [{ refId: 'A', signal: 'traces', limit: 1000 }])).data as DataFrame[];
    expect(table.name).toBe('Traces');
    expect(field(table, 'TraceID').config.links?.[0].internal?.query).toMatchObject({ signal: 'traces', limit: 1000 });
    expect(field(table, 'FirstSpan').type).toBe(FieldType.time);
  });

  it('hands the trace view parsed tags, events and links', async () => {
    const ds = new LumoDataSource(settings);
    const [trace] = (await run(ds, 'trace', [{ refId: 'A', signal: 'traces', traceId: 'x' }])).data as DataFrame[];
    expect(trace.meta?.preferredVisualisationType).toBe('trace');
    for (const name of ['serviceTags', 'tags', 'logs', 'references']) {
      const f = field(trace, name);
      expect(f.type).toBe(FieldType.other);
      for (const value of fieldValues(f)) {
        expect(Array.isArray(value)).toBe(true);
      }
    }
    expect(field(trace, 'startTime').type).toBe(FieldType.number);
    expect(fieldValues(field(trace, 'parentSpanID'))).toContain('');
  });

  it('shows the succeeding target of a request whose other target failed', async () => {
    const ds = new LumoDataSource(settings);
    const rsp = await run(
      ds,
      'mixed',
      [
        { refId: 'A', signal: 'logs', limit: 2 },
        { refId: 'B', signal: 'metrics', metric: 'system.cpu.utilization', operation: 'rate' },
      ],
      400
    );
    expect(rsp.errors?.map((e) => [e.refId, e.status])).toEqual([['B', 502]]);
    const [logs] = rsp.data as DataFrame[];
    expect(logs.refId).toBe('A');
    expect(logs.meta?.type).toBe('log-lines');
    expect(field(logs, 'labels').type).toBe(FieldType.other);
  });
});
