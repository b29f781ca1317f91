import {
  FieldType,
  LogRowContextQueryDirection,
  SupplementaryQueryType,
  type DataFrame,
  type LogRowModel,
  type DataQueryRequest,
  type DataQueryResponse,
  type DataSourceInstanceSettings,
} from '@grafana/data';
import { setBackendSrv, setTemplateSrv, type BackendSrv, type BackendSrvRequest, type TemplateSrv } from '@grafana/runtime';
import { lastValueFrom, of, throwError } from 'rxjs';

import { LumoDataSource } from './datasource';
import { fieldValues } from './frames';
import { API_PAGING_NOTICE, MORE_LOG_LINES_NOTICE } from './frames';
import { fakeTemplateSrv, frameJson, logsFrame, queryRequest, tracesTable } from './test/fixtures';
import type { LumoOptions, LumoQuery } from './types';

const settings: DataSourceInstanceSettings<LumoOptions> = {
  id: 1,
  uid: 'zemtra-uid',
  type: 'lumo-zemtra-datasource',
  name: 'Zemtra',
  access: 'proxy',
  readOnly: false,
  jsonData: {},
  meta: { id: 'lumo-zemtra-datasource', name: 'Zemtra' } as DataSourceInstanceSettings['meta'],
};

interface Call {
  url: string;
  params?: unknown;
  data?: { queries?: LumoQuery[] };
}

let calls: Call[];
let answer: (req: BackendSrvRequest) => unknown;

beforeEach(() => {
  calls = [];
  answer = () => ({ results: {} });
  const fetch = (req: BackendSrvRequest) => {
    calls.push({ url: req.url, params: req.params, data: req.data });
    try {
      return of({ data: answer(req), status: 200, ok: true, url: req.url, headers: new Headers(), redirected: false, statusText: 'OK', type: 'basic', config: req });
    } catch (err) {
      return throwError(() => err);
    }
  };
  setBackendSrv({ fetch } as unknown as BackendSrv);
  setTemplateSrv({
    replace: (text?: string) => (text ?? '').replace('$host', 'web-1'),
    getVariables: () => [],
    containsTemplate: () => false,
    updateTimeRange: () => {},
  } as unknown as TemplateSrv);
});

function request(targets: LumoQuery[]): DataQueryRequest<LumoQuery> {
  return queryRequest(targets, { fromMs: 1700000000000, toMs: 1700003600000, intervalMs: 60000, maxDataPoints: 500, requestId: 'r1' });
}

function respondWith(...frames: DataFrame[]) {
  answer = () => {
    const results: Record<string, { frames: unknown[] }> = {};
    for (const frame of frames) {
      (results[frame.refId!] ??= { frames: [] }).frames.push(frameJson(frame));
    }
    return { results };
  };
}

async function run(ds: LumoDataSource, targets: LumoQuery[]): Promise<DataQueryResponse> {
  return lastValueFrom(ds.query(request(targets)));
}

describe('query', () => {
  it('sends template-interpolated, decodable targets', async () => {
    const ds = new LumoDataSource(settings);
    await run(ds, [
      { refId: 'A', signal: 'logs', labels: { 'host.name': '$host' }, limit: '50' as unknown as number, search: 'x' },
    ]);
    const sent = calls[0].data!.queries![0];
    expect(sent).toMatchObject({ refId: 'A', signal: 'logs', labels: { 'host.name': 'web-1' }, search: 'x' });
    expect(sent).not.toHaveProperty('limit');
  });

  it('links trace IDs and decodes JSON fields in what the panel receives', async () => {
    const ds = new LumoDataSource(settings);
    respondWith(logsFrame([{ id: '1', body: 'a', traceID: 'f'.repeat(32) }]), tracesTable(['e'.repeat(32)], 'B'));
    const rsp = await run(ds, [
      { refId: 'A', signal: 'logs' },
      { refId: 'B', signal: 'traces' },
    ]);
    const [logs, traces] = rsp.data;
    expect(logs.fields.find((f: { name: string }) => f.name === 'traceID').config.links[0].internal.datasourceUid).toBe('zemtra-uid');
    expect(fieldValues(logs.fields.find((f: { name: string }) => f.name === 'labels'))).toEqual([{ 'lumo.collector.id': 'c1' }]);
    expect(traces.fields[0].config.links[0].title).toBe('Open trace');
    // Grafana then reads severity as the level and the labels as labels.
    expect(logs.meta.type).toBe('log-lines');
    expect(traces.meta?.type).toBeUndefined();
  });

  it('loads more log lines with the page token and appends them', async () => {
    const ds = new LumoDataSource(settings);
    const target: LumoQuery = { refId: 'A', signal: 'logs', search: 'err', limit: 2 };
    respondWith(logsFrame([{ id: '1', body: 'one' }, { id: '2', body: 'two' }], [0, 255]));
    const first = await run(ds, [target]);
    expect(calls[0].data!.queries![0]).not.toHaveProperty('pageToken');

    ds.loadMore(target, [0, 255]);
    respondWith(logsFrame([{ id: '3', body: 'three' }], []));
    const second = await run(ds, [target]);
    expect(calls[1].data!.queries![0].pageToken).toEqual([0, 255]);
    expect(first.data[0].length).toBe(2);
    expect(second.data[0].length).toBe(3);
    expect(fieldValues(second.data[0].fields[1])).toEqual(['one', 'two', 'three']);

    // A plain run starts over from the newest records.
    respondWith(logsFrame([{ id: '9', body: 'new' }], [1]));
    const third = await run(ds, [target]);
    expect(calls[2].data!.queries![0]).not.toHaveProperty('pageToken');
    expect(third.data[0].length).toBe(1);
  });
});

describe('log volume', () => {
  const ds = new LumoDataSource(settings);

  it('counts the same filters per time bucket for each log listing', () => {
    const req = ds.getSupplementaryRequest(
      SupplementaryQueryType.LogsVolume,
      request([
        { refId: 'A', signal: 'logs', search: 'err', severity: 13, labels: { 'service.name': 'api' }, limit: 10 },
        { refId: 'B', signal: 'metrics', metric: 'cpu' },
        { refId: 'C', signal: 'logs', hide: true },
        { refId: 'D', signal: 'logs', operation: 'count' },
      ])
    );
    expect(req!.targets).toEqual([
      { refId: 'log-volume-A', signal: 'logs', operation: 'count', search: 'err', severity: 13, labels: { 'service.name': 'api' } },
    ]);
  });

  it('offers nothing when no target lists logs', () => {
    expect(ds.getSupplementaryRequest(SupplementaryQueryType.LogsVolume, request([{ refId: 'A' }]))).toBeUndefined();
    expect(ds.getSupplementaryRequest(SupplementaryQueryType.LogsSample, request([{ refId: 'A', signal: 'logs' }]))).toBeUndefined();
  });
});

describe('resource routes', () => {
  it('asks /metrics and /labels of this data source', async () => {
    const ds = new LumoDataSource(settings);
    answer = (req) => (req.url.endsWith('/metrics') ? ['cpu', 'mem'] : ['web-1']);
    expect(await ds.metricNames()).toEqual(['cpu', 'mem']);
    expect(await ds.labelValues('cpu', 'host.name')).toEqual(['web-1']);
    expect(calls[0].url).toMatch(/\/api\/datasources\/uid\/zemtra-uid\/resources\/metrics$/);
    expect(calls[1].url).toMatch(/\/resources\/labels$/);
    expect(calls[1].params).toEqual({ metric: 'cpu', label: 'host.name' });
  });

  it('refuses an answer that is not a list of names', async () => {
    const ds = new LumoDataSource(settings);
    answer = () => ({ names: [] });
    await expect(ds.metricNames()).rejects.toThrow(/list of names/);
  });
});

function metricSeries(refId: string, labels: Record<string, string>): DataFrame {
  return {
    name: 'system.memory.usage',
    refId,
    length: 1,
    fields: [
      { name: 'Time', type: FieldType.time, config: {}, values: [1700000000000] },
      { name: 'system.memory.usage', type: FieldType.number, config: {}, values: [5], labels },
    ],
  };
}

describe('dashboards', () => {
  it('refuses a target whose label filter stands for several values and still runs the others', async () => {
    setTemplateSrv(fakeTemplateSrv([{ name: 'host', value: ['web-1', 'web-2'], multi: true }]) as unknown as TemplateSrv);
    const ds = new LumoDataSource(settings);
    const rsp = await run(ds, [
      { refId: 'A', signal: 'metrics', metric: 'm', labels: { 'host.name': '$host' } },
      { refId: 'B', signal: 'metrics', metric: 'm', groupBy: ['$host'] },
    ]);
    expect(calls[0].data!.queries!.map((q) => q.refId)).toEqual(['B']);
    expect(calls[0].data!.queries![0].groupBy).toEqual(['web-1', 'web-2']);
    expect(rsp.errors).toEqual([{ refId: 'A', message: expect.stringMatching(/^The label filter host.name = \$host stands for 2 values/) }]);

    // Nothing is sent when no target can be.
    const only = await run(ds, [{ refId: 'A', signal: 'metrics', metric: 'm', labels: { 'host.name': '$host' } }]);
    expect(calls).toHaveLength(1);
    expect(only.state).toBe('Error');
  });

  it('applies the dashboard\'s ad-hoc filters and group-by keys to what it sends', async () => {
    const ds = new LumoDataSource(settings);
    await lastValueFrom(
      ds.query({
        ...request([
          { refId: 'A', signal: 'metrics', metric: 'm' },
          { refId: 'B', signal: 'logs' },
        ]),
        filters: [
          { key: 'service.name', operator: '=', value: 'api' },
          { key: 'cpu.mode', operator: '=', value: 'idle' },
        ],
        groupByKeys: ['host.name'],
      })
    );
    const [metrics, logs] = calls[0].data!.queries!;
    expect(metrics).toMatchObject({ labels: { 'service.name': 'api', 'cpu.mode': 'idle' }, groupBy: ['host.name'] });
    expect(logs.labels).toEqual({ 'service.name': 'api' });
  });

  it('gives metric series a concise legend and their unit, keeping their labels', async () => {
    const ds = new LumoDataSource(settings);
    const labels = { 'lumo.metric.unit': 'By', 'lumo.value.type': 'integer', 'lumo.metric.kind': 'gauge', 'lumo.metric.temporality': '', 'host.name': 'web-1' };
    respondWith(metricSeries('A', labels));
    const rsp = await run(ds, [{ refId: 'A', signal: 'metrics', metric: 'system.memory.usage', groupBy: ['host.name'] }]);
    const value = rsp.data[0].fields[1];
    expect(value.config).toMatchObject({ unit: 'bytes', displayNameFromDS: 'system.memory.usage{host.name="web-1"}' });
    expect(value.labels).toEqual(labels);
  });

  it('offers the panel\'s metric\'s values for an ad-hoc key, and keys one spelling each', async () => {
    const ds = new LumoDataSource(settings);
    answer = (req) => (req.params as { metric: string }).metric === 'a' ? ['web-1', 'web-2'] : ['web-2', 'web-3'];
    const values = await ds.getTagValues({
      key: 'host.name',
      filters: [],
      queries: [
        { refId: 'A', signal: 'metrics', metric: 'a' },
        { refId: 'B', signal: 'logs' },
        { refId: 'C', signal: 'metrics', metric: 'b' },
      ],
    });
    expect(values.map((v) => v.text)).toEqual(['web-1', 'web-2', 'web-3']);
    const keys = await ds.getTagKeys({ filters: [], queries: [{ refId: 'A', signal: 'logs' }] });
    expect(keys.map((k) => k.text)).toEqual(['resource.host.name', 'resource.service.name', 'lumo.collector.id']);
    const metricKeys = (await ds.getTagKeys({ filters: [] })).map((k) => k.text);
    expect(metricKeys).toContain('attributes.mountpoint');
    expect(metricKeys).not.toContain('mountpoint');
    expect((await ds.getGroupByKeys()).map((k) => k.text)).toEqual(metricKeys);
  });

  it('answers query variables through the editor routes', async () => {
    setTemplateSrv(fakeTemplateSrv([{ name: 'metric', value: 'cpu' }]) as unknown as TemplateSrv);
    const ds = new LumoDataSource(settings);
    answer = (req) => (req.url.endsWith('/metrics') ? ['cpu', 'mem'] : ['web-1']);
    const variables = ds.variables as unknown as { query: (r: unknown) => ReturnType<LumoDataSource['query']> };
    const values = await lastValueFrom(
      variables.query({ ...request([]), targets: [{ refId: 'v', kind: 'labelValues', metric: '$metric', label: 'host.name' }] })
    );
    expect(values.data).toEqual([{ text: 'web-1', value: 'web-1' }]);
    expect(calls[0].params).toEqual({ metric: 'cpu', label: 'host.name' });
    expect((await ds.metricFindQuery('label_keys(logs)')).map((v) => v.text)).toEqual(['resource.host.name', 'resource.service.name', 'lumo.collector.id']);
  });
});

describe('explore', () => {
  it('links each span to the logs of its service', async () => {
    const ds = new LumoDataSource(settings);
    respondWith({
      name: 'Trace',
      refId: 'A',
      length: 1,
      meta: { custom: { lumoSignal: 'traces', lumoJsonFields: [] } },
      fields: [
        { name: 'traceID', type: FieldType.string, config: {}, values: ['t'] },
        { name: 'serviceName', type: FieldType.string, config: {}, values: ['api'] },
      ],
    });
    const rsp = await run(ds, [{ refId: 'A', signal: 'traces', traceId: 'a'.repeat(32) }]);
    const link = rsp.data[0].fields[1].config.links[0];
    expect(link.internal.query).toEqual({ refId: 'span-logs', signal: 'logs', labels: { 'resource.service.name': '${__data.fields.serviceName}' } });
  });

  it('says there are more lines in its own words instead of the API\'s', async () => {
    const ds = new LumoDataSource(settings);
    respondWith(logsFrame([{ id: '1', body: 'a' }], [1]));
    const rsp = await run(ds, [{ refId: 'A', signal: 'logs' }]);
    expect(rsp.data[0].meta.notices).toEqual([{ severity: 'info', text: MORE_LOG_LINES_NOTICE }]);
    expect(MORE_LOG_LINES_NOTICE).not.toMatch(/nextPageToken/);
    expect(API_PAGING_NOTICE).toMatch(/nextPageToken/);
  });

  it('reads the lines before a log row with its indexed labels, ending at the row', async () => {
    const ds = new LumoDataSource(settings);
    respondWith({ ...logsFrame([{ id: '2', body: 'before' }, { id: '1', body: 'older' }], [], 'log-context') });
    const shown = logsFrame([{ id: '3', body: 'the row' }]);
    const row = {
      timeEpochMs: 1700000000000,
      rowIndex: 0,
      dataFrame: shown,
      labels: { 'resource.host.name': 'web-1', 'attributes.x': 'y' },
    } as unknown as LogRowModel;
    const rsp = await ds.getLogRowContext(row, { direction: LogRowContextQueryDirection.Backward, limit: 5 });
    const sent = calls[0].data as unknown as { queries: LumoQuery[]; from: string; to: string };
    expect(sent.queries[0]).toMatchObject({ signal: 'logs', labels: { 'resource.host.name': 'web-1' }, limit: 15 });
    expect(sent.to).toBe('1700000000001');
    expect(fieldValues(rsp.data[0].fields[1])).toEqual(['before', 'older']);
  });

  it('asks the store once for a look-up repeated within a minute, and again after a failure', async () => {
    const ds = new LumoDataSource(settings);
    answer = () => ['cpu'];
    await ds.metricNames();
    await ds.metricNames();
    await ds.labelValues('cpu', 'host.name');
    await ds.labelValues('cpu', 'host.name');
    expect(calls).toHaveLength(2);

    const other = new LumoDataSource({ ...settings, uid: 'other' });
    answer = () => {
      throw new Error('down');
    };
    await expect(other.metricNames()).rejects.toThrow();
    answer = () => ['mem'];
    expect(await other.metricNames()).toEqual(['mem']);
  });
});

describe('load more on a relative range', () => {
  /** A panel request over "last hour" evaluated at `nowMs`. */
  function lastHour(targets: LumoQuery[], nowMs: number): DataQueryRequest<LumoQuery> {
    const req = queryRequest(targets, { fromMs: nowMs - 3_600_000, toMs: nowMs, intervalMs: 60000, maxDataPoints: 500, requestId: `r${nowMs}` });
    return { ...req, range: { ...req.range, raw: { from: 'now-1h', to: 'now' } } };
  }
  const sentRange = (i: number) => {
    const body = calls[i].data as unknown as { from: string; to: string; queries: LumoQuery[] };
    return [Number(body.from), Number(body.to)];
  };

  it('asks for the next page over the first page\'s range after "now" moved, and the other targets over the new one', async () => {
    const ds = new LumoDataSource(settings);
    const logs: LumoQuery = { refId: 'A', signal: 'logs', search: 'err', limit: 1 };
    const metric: LumoQuery = { refId: 'B', signal: 'metrics', metric: 'cpu' };
    respondWith(logsFrame([{ id: '1', body: 'one' }], [7]));
    await lastValueFrom(ds.query(lastHour([logs], 1_700_003_600_000)));

    ds.loadMore(logs, [7]);
    respondWith(logsFrame([{ id: '2', body: 'two' }], []), metricSeries('B', { 'lumo.value.type': 'double' }));
    const rsp = await lastValueFrom(ds.query(lastHour([logs, metric], 1_700_003_605_000)));
    // One request per range: the page token is honoured only over the range that issued it.
    expect(calls).toHaveLength(3);
    const next = calls.findIndex((c, i) => i > 0 && c.data!.queries![0].refId === 'A');
    const other = next === 1 ? 2 : 1;
    expect(calls[next].data!.queries).toEqual([expect.objectContaining({ refId: 'A', pageToken: [7] })]);
    expect(sentRange(next)).toEqual([1_700_000_000_000, 1_700_003_600_000]);
    expect(sentRange(other)).toEqual([1_700_000_005_000, 1_700_003_605_000]);
    expect(rsp.data.map((f: DataFrame) => f.refId)).toEqual(['A', 'B']);
    expect(fieldValues(rsp.data[0].fields[1])).toEqual(['one', 'two']);
  });

  it('starts a changed query over, on the panel\'s range', async () => {
    const ds = new LumoDataSource(settings);
    const logs: LumoQuery = { refId: 'A', signal: 'logs', search: 'err' };
    respondWith(logsFrame([{ id: '1', body: 'one' }], [7]));
    await lastValueFrom(ds.query(lastHour([logs], 1_700_003_600_000)));
    ds.loadMore(logs, [7]);
    respondWith(logsFrame([{ id: '5', body: 'five' }], []));
    await lastValueFrom(ds.query(lastHour([{ ...logs, search: 'warn' }], 1_700_003_605_000)));
    expect(calls[1].data!.queries![0]).not.toHaveProperty('pageToken');
    expect(sentRange(1)).toEqual([1_700_000_005_000, 1_700_003_605_000]);
  });
});

describe('minimum interval', () => {
  it('sends a metric target whose minimum exceeds the panel\'s interval with that interval', async () => {
    const ds = new LumoDataSource(settings);
    await run(ds, [
      { refId: 'A', signal: 'metrics', metric: 'cpu', interval: '5m' },
      { refId: 'B', signal: 'metrics', metric: 'cpu', interval: '10s' },
      { refId: 'C', signal: 'metrics', metric: 'mem' },
    ]);
    const byInterval = calls.map((c) => (c.data!.queries as unknown as Array<{ refId: string; intervalMs: number }>).map((q) => [q.refId, q.intervalMs]));
    expect(byInterval.sort()).toEqual([[['A', 300000]], [['B', 60000], ['C', 60000]]].sort());
  });

  it('refuses a target whose minimum interval is not one, and runs the others', async () => {
    const ds = new LumoDataSource(settings);
    const rsp = await run(ds, [
      { refId: 'A', signal: 'metrics', metric: 'cpu', interval: 'soon' },
      { refId: 'B', signal: 'metrics', metric: 'cpu' },
    ]);
    expect(calls[0].data!.queries!.map((q) => q.refId)).toEqual(['B']);
    expect(rsp.errors).toEqual([{ refId: 'A', message: '"soon" is not an interval: write a number and a unit, such as 30s, 5m or 1h' }]);
  });

  it('names metric series by the legend format saved with the query', async () => {
    const ds = new LumoDataSource(settings);
    respondWith(metricSeries('A', { 'lumo.value.type': 'double', 'resource.host.name': 'web-1' }));
    const rsp = await run(ds, [{ refId: 'A', signal: 'metrics', metric: 'system.memory.usage', legendFormat: 'memory of {{resource.host.name}}' }]);
    expect(rsp.data[0].fields[1].config.displayNameFromDS).toBe('memory of web-1');
    expect(calls[0].data!.queries![0]).toMatchObject({ legendFormat: 'memory of {{resource.host.name}}' });
  });
});

describe('trace search table', () => {
  it('titles the columns, adds the duration and lists the newest trace first', async () => {
    const ds = new LumoDataSource(settings);
    const table: DataFrame = {
      name: 'Traces',
      refId: 'A',
      length: 3,
      fields: [
        { name: 'TraceID', type: FieldType.string, config: {}, values: ['old', 'new', 'unknown'] },
        { name: 'FirstSpan', type: FieldType.time, config: {}, values: [1_000, 5_000, null] },
        { name: 'LastSpan', type: FieldType.time, config: {}, values: [1_250, 5_040, null] },
        { name: 'SpanCount', type: FieldType.number, config: {}, values: [3, 4, 1] },
        { name: 'Services', type: FieldType.string, config: {}, values: ['api', 'api, db', ''] },
        { name: 'Operations', type: FieldType.string, config: {}, values: ['GET', 'POST', ''] },
      ],
    };
    respondWith(table);
    const [shown] = (await run(ds, [{ refId: 'A', signal: 'traces' }])).data as DataFrame[];
    expect(shown.fields.map((f) => f.config.displayName)).toEqual(['Trace ID', 'Start time', 'Duration', 'Spans', 'Services', 'Operations', 'End time']);
    expect(fieldValues(shown.fields[0])).toEqual(['new', 'old', 'unknown']);
    expect(fieldValues(shown.fields[2])).toEqual([40, 250, null]);
    expect(shown.fields[2].config.unit).toBe('ms');
    expect(shown.fields[0].config.links?.[0].title).toBe('Open trace');
  });

  it('reports a search refused for matching too many traces once, saying what to change', async () => {
    const ds = new LumoDataSource(settings);
    answer = () => ({
      results: { A: { status: 502, error: 'trace search exceeds requested limit; narrow the search or increase the limit up to 1000', frames: [] } },
    });
    const rsp = await run(ds, [{ refId: 'A', signal: 'traces', limit: 50 }]);
    const messages = [...(rsp.errors ?? []).map((e) => e.message), rsp.error?.message];
    expect(new Set(messages)).toEqual(new Set(['More traces match than the limit of 50. Raise the limit (up to 1000), or shorten the time range or add filters.']));
  });
});
