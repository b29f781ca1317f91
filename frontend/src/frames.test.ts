import { FieldType, type DataFrame } from '@grafana/data';

import { addTraceLinks, decodeJsonFields, fieldValues, frameNotices, LogPager, nextPageToken, type ListingRange } from './frames';
import { logsFrame, tracesTable } from './test/fixtures';
import type { LumoQuery } from './types';

const column = (frame: DataFrame, name: string) => fieldValues(frame.fields.find((f) => f.name === name)!);

describe('decodeJsonFields', () => {
  it('turns the fields the backend names into parsed values for Grafana', () => {
    const frame = decodeJsonFields(logsFrame([{ id: '1', body: 'a', labels: '{"resource.service.name":"api"}' }]));
    const labels = frame.fields.find((f) => f.name === 'labels')!;
    expect(labels.type).toBe(FieldType.other);
    expect(fieldValues(labels)).toEqual([{ 'resource.service.name': 'api' }]);
    expect(frame.fields.find((f) => f.name === 'body')!.type).toBe(FieldType.string);
  });

  it('keeps a field as text when one of its values is not JSON, rather than lose it', () => {
    const frame = decodeJsonFields(logsFrame([
      { id: '1', body: 'a', labels: '{}' },
      { id: '2', body: 'b', labels: '{broken' },
    ]));
    expect(column(frame, 'labels')).toEqual(['{}', '{broken']);
    expect(frame.fields.find((f) => f.name === 'labels')!.type).toBe(FieldType.string);
  });

  it('decodes the span fields of a trace frame', () => {
    const trace: DataFrame = {
      name: 'Trace',
      length: 1,
      meta: { custom: { lumoJsonFields: ['serviceTags', 'tags', 'logs', 'references'], lumoSignal: 'traces' } },
      fields: [
        { name: 'traceID', type: FieldType.string, config: {}, values: ['t'] },
        { name: 'tags', type: FieldType.string, config: {}, values: ['[{"key":"error","type":"boolean","value":true}]'] },
        { name: 'logs', type: FieldType.string, config: {}, values: ['[]'] },
      ],
    };
    const out = decodeJsonFields(trace);
    expect(column(out, 'tags')).toEqual([[{ key: 'error', type: 'boolean', value: true }]]);
    expect(column(out, 'traceID')).toEqual(['t']);
  });
});

describe('addTraceLinks', () => {
  it.each([
    ['log rows', logsFrame([{ id: '1', body: 'x', traceID: 'abc' }]), 'traceID'],
    ['the trace search table', tracesTable(['abc']), 'TraceID'],
  ])('links the trace IDs of %s to a trace lookup in the same data source', (_name, frame, fieldName) => {
    const out = addTraceLinks(frame, 'uid-1', 'Zemtra');
    const links = out.fields.find((f) => f.name === fieldName)!.config.links!;
    expect(links).toHaveLength(1);
    expect(links[0].internal).toEqual({
      datasourceUid: 'uid-1',
      datasourceName: 'Zemtra',
      query: { refId: 'trace', signal: 'traces', traceId: '${__value.raw}', limit: 1000 },
    });
  });

  it('leaves other frames alone', () => {
    const metric: DataFrame = { name: 'cpu', length: 0, fields: [{ name: 'traceID', type: FieldType.string, config: {}, values: [] }] };
    expect(addTraceLinks(metric, 'u', 'n')).toBe(metric);
  });
});

it('collects each notice of a query once', () => {
  const page = logsFrame([], [1]);
  const other = logsFrame([], [1], 'B');
  expect(frameNotices([page, page, other], 'A')).toHaveLength(1);
});

describe('nextPageToken', () => {
  it.each<[string, unknown, number[] | undefined]>([
    ['a token', [0, 255], [0, 255]],
    ['the last page', [], undefined],
    ['a malformed token', [1, 300], undefined],
    ['no token', undefined, undefined],
  ])('%s', (_name, token, expected) => {
    const frame = logsFrame([]);
    (frame.meta!.custom as Record<string, unknown>).nextPageToken = token;
    expect(nextPageToken(frame)).toEqual(expected);
  });
});

describe('LogPager', () => {
  const query: LumoQuery = { refId: 'A', signal: 'logs', search: 'err', limit: 2 };

  const lastHour = (fromMs: number): ListingRange => ({ fromMs, toMs: fromMs + 3_600_000, chosen: '["now-1h","now"]' });

  function run(pager: LogPager, target: LumoQuery, page: DataFrame, panel = lastHour(0), resolved = target) {
    const prepared = pager.prepare(target, resolved, panel.chosen);
    const sent = prepared.target;
    return { sent, range: prepared.range, shown: pager.absorb(sent, resolved, prepared.range ?? panel, page) };
  }

  it('reads every further page over the first page\'s range while a relative range moves on', () => {
    const pager = new LogPager();
    run(pager, query, logsFrame([{ id: '1', body: 'a' }], [1]), lastHour(0));
    pager.requestNextPage(query, [1]);
    const second = run(pager, query, logsFrame([{ id: '2', body: 'b' }], [2]), lastHour(7_000));
    expect(second.sent.pageToken).toEqual([1]);
    expect(second.range).toEqual(lastHour(0));
    pager.requestNextPage(query, [2]);
    const third = run(pager, query, logsFrame([{ id: '3', body: 'c' }], []), lastHour(15_000));
    expect(third.range).toEqual(lastHour(0));
    expect(column(third.shown, 'body')).toEqual(['a', 'b', 'c']);

    // A plain run afterwards is a new listing over the panel's range of the moment.
    const fresh = run(pager, query, logsFrame([{ id: '9', body: 'z' }], []), lastHour(20_000));
    expect(fresh.range).toBeUndefined();
    expect(fresh.sent.pageToken).toBeUndefined();
  });

  it('continues the listing as it is shown now when a run came between the page seen and the click', () => {
    const pager = new LogPager();
    run(pager, query, logsFrame([{ id: '1', body: 'a' }], [1]), lastHour(0));
    // Leaving the search field ran the query again, over a range that had moved on.
    run(pager, query, logsFrame([{ id: '1', body: 'a' }], [2]), lastHour(7_000));
    pager.requestNextPage(query, [1]);
    const next = run(pager, query, logsFrame([{ id: '2', body: 'b' }], []), lastHour(14_000));
    expect(next.sent.pageToken).toEqual([2]);
    expect(next.range).toEqual(lastHour(7_000));
    expect(column(next.shown, 'body')).toEqual(['a', 'b']);
  });

  it.each<[string, ListingRange, Partial<LumoQuery>]>([
    ['another range chosen', { fromMs: 0, toMs: 21_600_000, chosen: '["now-6h","now"]' }, {}],
    ['a variable of the query now holding another value', lastHour(0), { search: 'other' }],
  ])('starts over instead of sending a token the store would refuse: %s', (_name, panel, resolvedPatch) => {
    const pager = new LogPager();
    run(pager, query, logsFrame([{ id: '1', body: 'a' }], [1]));
    pager.requestNextPage(query, [1]);
    const { sent, range, shown } = run(pager, query, logsFrame([{ id: '5', body: 'e' }], []), panel, { ...query, ...resolvedPatch });
    expect(sent.pageToken).toBeUndefined();
    expect(range).toBeUndefined();
    expect(shown.length).toBe(1);
  });

  it('sends the token once and shows the new page below the rows already shown', () => {
    const pager = new LogPager();
    run(pager, query, logsFrame([{ id: '1', body: 'a' }, { id: '2', body: 'b' }], [9, 9]));
    pager.requestNextPage(query, [9, 9]);
    const second = run(pager, query, logsFrame([{ id: '3', body: 'c' }], []));
    expect(second.sent.pageToken).toEqual([9, 9]);
    expect(second.shown.length).toBe(3);
    expect(column(second.shown, 'body')).toEqual(['a', 'b', 'c']);
    expect(nextPageToken(second.shown)).toBeUndefined();

    const again = run(pager, query, logsFrame([{ id: '1', body: 'a' }], [9, 9]));
    expect(again.sent.pageToken).toBeUndefined();
    expect(again.shown.length).toBe(1);
  });

  it('shows a record repeated across pages once', () => {
    const pager = new LogPager();
    run(pager, query, logsFrame([{ id: '1', body: 'a' }, { id: '2', body: 'b' }], [5]));
    pager.requestNextPage(query, [5]);
    const { shown } = run(pager, query, logsFrame([{ id: '2', body: 'b' }, { id: '3', body: 'c' }], []));
    expect(column(shown, 'id')).toEqual(['1', '2', '3']);
    expect(shown.length).toBe(3);
  });

  it('does not carry a next-page request over to a changed query', () => {
    const pager = new LogPager();
    run(pager, query, logsFrame([{ id: '1', body: 'a' }], [5]));
    pager.requestNextPage(query, [5]);
    const changed = { ...query, search: 'warn' };
    const { sent, shown } = run(pager, changed, logsFrame([{ id: '7', body: 'w' }], []));
    expect(sent.pageToken).toBeUndefined();
    expect(shown.length).toBe(1);
  });

  it('forgets a next-page request whose run never came', () => {
    let clock = 0;
    const pager = new LogPager(() => clock);
    run(pager, query, logsFrame([{ id: '1', body: 'a' }], [5]));
    pager.requestNextPage(query, [5]);
    clock += 61_000;
    const { sent, shown } = run(pager, query, logsFrame([{ id: '1', body: 'a' }], [5]));
    expect(sent.pageToken).toBeUndefined();
    expect(shown.length).toBe(1);
  });

  it('shows a page alone when its token does not continue what is shown', () => {
    const pager = new LogPager();
    run(pager, query, logsFrame([{ id: '1', body: 'a' }], [5]));
    const stray = { ...query, pageToken: [6] };
    const shown = pager.absorb(stray, stray, lastHour(0), logsFrame([{ id: '2', body: 'b' }], []));
    expect(column(shown, 'id')).toEqual(['2']);
  });
});
