import {
  dateTime,
  SupplementaryQueryType,
  type DataQueryRequest,
  type DataQueryResponse,
  type DataSourceInstanceSettings,
} from '@grafana/data';
import { setBackendSrv, setTemplateSrv, type BackendSrv, type BackendSrvRequest, type TemplateSrv } from '@grafana/runtime';
import { lastValueFrom, of, throwError } from 'rxjs';

import { LumoDataSource } from './datasource';
import { fieldValues } from './frames';
import { frameJson, logsFrame, tracesTable } from './test/fixtures';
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
  const from = dateTime(1700000000000);
  const to = dateTime(1700003600000);
  return {
    requestId: 'r1',
    interval: '1m',
    intervalMs: 60000,
    maxDataPoints: 500,
    range: { from, to, raw: { from, to } },
    scopedVars: {},
    targets,
    timezone: 'utc',
    app: 'explore',
    startTime: 0,
  } as DataQueryRequest<LumoQuery>;
}

function respondWith(...frames: ReturnType<typeof logsFrame>[]) {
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
