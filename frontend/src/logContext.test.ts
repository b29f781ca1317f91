import { FieldType, LogRowContextQueryDirection, type DataFrame, type LogRowModel } from '@grafana/data';

import { fieldValues } from './frames';
import { contextQuery, logRowContext, type PageReader } from './logContext';
import type { LumoQuery } from './types';

interface Rec {
  ms: number;
  id: string;
}

/** A store of log lines that answers like the backend: newest first, pages of `limit`. */
function store(records: Rec[]) {
  const calls: Array<{ query: LumoQuery; from: number; to: number }> = [];
  const read: PageReader = async (query, from, to) => {
    calls.push({ query, from, to });
    const sorted = records
      .filter((r) => r.ms >= from && r.ms < to)
      .sort((a, b) => b.ms - a.ms || (a.id > b.id ? -1 : a.id < b.id ? 1 : 0));
    const start = query.pageToken ? query.pageToken[0] * 256 + query.pageToken[1] : 0;
    const limit = query.limit ?? 100;
    const page = sorted.slice(start, start + limit);
    const next = start + limit < sorted.length ? [Math.floor((start + limit) / 256), (start + limit) % 256] : [];
    return {
      name: 'Logs',
      length: page.length,
      meta: { custom: { lumoSignal: 'logs', nextPageToken: next } },
      fields: [
        { name: 'timestamp', type: FieldType.time, config: {}, values: page.map((r) => r.ms) },
        { name: 'body', type: FieldType.string, config: {}, values: page.map((r) => `line ${r.id}`) },
        { name: 'id', type: FieldType.string, config: {}, values: page.map((r) => r.id) },
      ],
    } as DataFrame;
  };
  return { read, calls };
}

function rowAt(ms: number, id: string): LogRowModel {
  const frame = {
    length: 1,
    fields: [{ name: 'id', type: FieldType.string, config: {}, values: [id] }],
  } as unknown as DataFrame;
  return {
    timeEpochMs: ms,
    rowIndex: 0,
    dataFrame: frame,
    labels: { 'resource.service.name': 'api', 'attributes.user': 'x', 'lumo.collector.id': 'c1' },
  } as unknown as LogRowModel;
}

const ids = (frame: DataFrame | undefined) => (frame ? fieldValues(frame.fields[2]) : []);

describe('log context', () => {
  // One line a second, ids in time order; two lines share t = 100000 (ids 100a and 100b).
  const records: Rec[] = [];
  for (let s = 0; s < 300; s++) {
    records.push({ ms: s * 1000, id: String(s).padStart(3, '0') });
  }
  records.push({ ms: 100_000, id: '100b' });

  it('asks for the same indexed labels only', () => {
    expect(contextQuery(rowAt(1, 'x'), 20)).toEqual({
      refId: 'log-context',
      signal: 'logs',
      limit: 20,
      labels: { 'resource.service.name': 'api', 'lumo.collector.id': 'c1' },
    });
  });

  it('lists the lines before a row, nearest first, without the row or lines shown above it', async () => {
    const { read, calls } = store(records);
    const out = await logRowContext(rowAt(100_000, '100'), LogRowContextQueryDirection.Backward, 3, read);
    expect(ids(out)).toEqual(['099', '098', '097']);
    expect(calls).toHaveLength(1);
    expect(calls[0].to).toBe(100_001);
  });

  it('lists the lines after a row, nearest last, growing the window until it holds enough', async () => {
    const { read, calls } = store(records);
    const out = await logRowContext(rowAt(100_000, '100'), LogRowContextQueryDirection.Forward, 3, read);
    // 100b sorts above 100 in the listing, so it follows the row.
    expect(ids(out)).toEqual(['102', '101', '100b']);
    expect(calls.map((c) => c.to - c.from)).toEqual([1_000, 10_000]);
  });

  it('reads a window to its oldest page when it holds more lines than a page', async () => {
    const dense: Rec[] = [];
    for (let i = 0; i < 2500; i++) {
      dense.push({ ms: 5000 + Math.floor(i / 10), id: String(i).padStart(5, '0') });
    }
    const { read, calls } = store(dense);
    const out = await logRowContext(rowAt(5000, '00009'), LogRowContextQueryDirection.Forward, 2, read);
    expect(ids(out)).toEqual(['00011', '00010']);
    expect(calls.filter((c) => c.query.pageToken).length).toBeGreaterThan(0);
  });
});
