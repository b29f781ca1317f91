import { LoadingState, type PanelData, type TimeRange } from '@grafana/data';
import { render, screen, waitFor, within } from '@testing-library/react';
import userEvent, { type UserEvent } from '@testing-library/user-event';
import * as React from 'react';
import { useState } from 'react';

import type { LumoEditorSource } from '../editorApi';
import { setTemplateSrv, type TemplateSrv } from '@grafana/runtime';

import { fakeTemplateSrv, logsFrame } from '../test/fixtures';
import type { LumoQuery } from '../types';
import { QueryEditor } from './QueryEditor';

interface FakeSource {
  metricNames: ReturnType<typeof vi.fn>;
  labelValues: ReturnType<typeof vi.fn>;
  loadMore: ReturnType<typeof vi.fn>;
}

function fakeSource(): FakeSource {
  return {
    metricNames: vi.fn(async () => ['system.cpu.time', 'system.memory.usage']),
    labelValues: vi.fn(async (_metric: string, label: string) => (label === 'resource.host.name' ? ['web-1', 'web-2'] : [])),
    loadMore: vi.fn(),
  };
}

function renderEditor(initial: LumoQuery, opts: { ds?: FakeSource; data?: PanelData } = {}) {
  const ds = opts.ds ?? fakeSource();
  const latest: { current: LumoQuery } = { current: initial };
  const onRunQuery = vi.fn();
  function Row() {
    const [query, setQuery] = useState(initial);
    return (
      <QueryEditor
        query={query}
        datasource={ds as unknown as LumoEditorSource}
        data={opts.data}
        onRunQuery={onRunQuery}
        onChange={(next) => {
          latest.current = next;
          setQuery(next);
        }}
      />
    );
  }
  render(<Row />);
  return { ds, latest, onRunQuery };
}

/** Picks an option of a Grafana select whose input is labelled by `label`. */
async function choose(user: UserEvent, input: HTMLElement, option: string) {
  await user.click(input);
  await user.click(await screen.findByText(option, { selector: '[role="option"] *, [role="option"]' }));
}

async function createOption(user: UserEvent, input: HTMLElement, typed: string) {
  await user.click(input);
  await user.type(input, `${typed}{Enter}`);
}

describe('metrics', () => {
  it('builds a metric query from the pickers, with label values from the store', async () => {
    const user = userEvent.setup();
    const { ds, latest } = renderEditor({ refId: 'A' });

    await choose(user, screen.getByLabelText('Metric'), 'system.cpu.time');
    await choose(user, screen.getByLabelText('Operation'), 'max');
    await user.click(screen.getByRole('button', { name: /Add label filter/ }));
    await choose(user, screen.getByLabelText('Label 1'), 'resource.host.name');
    await choose(user, screen.getByLabelText('Value of resource.host.name'), 'web-2');
    await choose(user, screen.getByLabelText('Group by'), 'resource.service.name');
    await user.type(screen.getByLabelText('Legend'), '{{{{resource.service.name}}');
    await user.type(screen.getByLabelText('Min interval'), '5m');

    expect(ds.metricNames).toHaveBeenCalled();
    expect(ds.labelValues).toHaveBeenCalledWith('system.cpu.time', 'resource.host.name');
    expect(latest.current).toEqual({
      refId: 'A',
      signal: 'metrics',
      metric: 'system.cpu.time',
      operation: 'max',
      labels: { 'resource.host.name': 'web-2' },
      groupBy: ['resource.service.name'],
      legendFormat: '{{resource.service.name}}',
      interval: '5m',
    });
  });

  it('says what a minimum interval must look like', async () => {
    const user = userEvent.setup();
    renderEditor({ refId: 'A', signal: 'metrics', metric: 'm' });
    await user.type(screen.getByLabelText('Min interval'), '5 minutes');
    expect(screen.getByText(/"5 minutes" is not an interval: write a number and a unit, such as 30s, 5m or 1h/)).toBeInTheDocument();
  });

  it('offers one spelling per dimension, and none already used under another', async () => {
    const user = userEvent.setup();
    renderEditor({ refId: 'A', signal: 'metrics', metric: 'm', labels: { 'host.name': 'web-1' }, groupBy: ['cpu.mode'] });
    // Saved under another spelling, both still show as chosen.
    expect(screen.getByText('cpu.mode')).toBeInTheDocument();
    expect(screen.getByText('host.name')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: /Add label filter/ }));
    await user.click(screen.getByLabelText('Label 2'));
    const keys = (await screen.findAllByRole('option')).map((o) => o.textContent);
    expect(keys).toContain('resource.service.name');
    expect(keys).not.toContain('service.name');
    // host.name is filtered already, so resource.host.name would filter the same field twice.
    expect(keys).not.toContain('resource.host.name');
    await user.keyboard('{Escape}');
    await user.click(screen.getByLabelText('Group by'));
    const dims = (await screen.findAllByRole('option')).map((o) => o.textContent);
    expect(dims).toContain('attributes.state');
    expect(dims).not.toContain('state');
    expect(dims).not.toContain('attributes.cpu.mode');
  });

  it('offers only the dimensions the metric index can filter on', async () => {
    const user = userEvent.setup();
    renderEditor({ refId: 'A', signal: 'metrics', metric: 'm' });
    await user.click(screen.getByRole('button', { name: /Add label filter/ }));
    await user.click(screen.getByLabelText('Label 1'));
    const options = (await screen.findAllByRole('option')).map((o) => o.textContent);
    expect(options).toContain('attributes.cpu.mode');
    expect(options).not.toContain('host_name');
    expect(options).not.toContain('lumo.value.type');
  });

  it('shows why metric names could not be loaded', async () => {
    const ds = fakeSource();
    ds.metricNames.mockRejectedValue({ status: 502, data: 'Discovery failed or exceeded its bounded range; verify datasource access' });
    renderEditor({ refId: 'A', signal: 'metrics' }, { ds });
    expect(
      await screen.findByText('Metric names could not be loaded: Discovery failed or exceeded its bounded range; verify datasource access')
    ).toBeInTheDocument();
  });
});

describe('logs', () => {
  it('writes search, severity, label filters and limit with their JSON types', async () => {
    const user = userEvent.setup();
    const { latest } = renderEditor({ refId: 'B', signal: 'metrics', operation: 'sum' });
    await user.click(screen.getByRole('radio', { name: 'Logs' }));
    await user.type(screen.getByLabelText('Search'), 'timeout');
    await choose(user, screen.getByLabelText('Min severity'), 'warn and above');
    await user.click(screen.getByRole('button', { name: /Add label filter/ }));
    await choose(user, screen.getByLabelText('Label 1'), 'resource.service.name');
    await user.type(screen.getByLabelText('Value of resource.service.name'), 'checkout');
    await user.type(screen.getByLabelText('Limit'), '250');

    expect(latest.current).toEqual({
      refId: 'B',
      signal: 'logs',
      search: 'timeout',
      severity: 13,
      labels: { 'resource.service.name': 'checkout' },
      limit: 250,
    });
  });

  it.each(['0', '1001', '2.5', 'ten', '-3'])('keeps the limit %s out of the query and says why', async (typed) => {
    const user = userEvent.setup();
    const { latest } = renderEditor({ refId: 'A', signal: 'logs', limit: 20 });
    const limit = screen.getByLabelText('Limit');
    await user.clear(limit);
    await user.type(limit, typed);
    expect(screen.getByText('Enter a whole number from 1 to 1000')).toBeInTheDocument();
    const { limit: stored } = latest.current;
    expect(stored === undefined || (Number.isInteger(stored) && stored >= 1 && stored <= 1000)).toBe(true);
  });

  it('accepts a typed severity number and refuses one above 24', async () => {
    const user = userEvent.setup();
    const { latest } = renderEditor({ refId: 'A', signal: 'logs' });
    await createOption(user, screen.getByLabelText('Min severity'), '30');
    expect(screen.getByText('Severity numbers run from 0 to 24')).toBeInTheDocument();
    expect(latest.current).not.toHaveProperty('severity');
    await createOption(user, screen.getByLabelText('Min severity'), '7');
    expect(latest.current.severity).toBe(7);
  });

  it('marks a label filter the log index cannot use, and drops it when removed', async () => {
    const user = userEvent.setup();
    const { latest } = renderEditor({ refId: 'A', signal: 'logs', labels: { state: 'idle', 'host.name': 'h' } });
    expect(screen.getByText('state cannot be filtered on here')).toBeInTheDocument();
    await user.click(screen.getAllByRole('button', { name: 'Remove filter' })[0]);
    expect(latest.current.labels).toEqual({ 'host.name': 'h' });
    expect(screen.queryByText('state cannot be filtered on here')).not.toBeInTheDocument();
  });

  it('switches to log volume with the count operation and no limit', async () => {
    const user = userEvent.setup();
    const { latest } = renderEditor({ refId: 'A', signal: 'logs', search: 'x', limit: 5 });
    await user.click(screen.getByRole('radio', { name: 'Log volume (count)' }));
    expect(latest.current).toEqual({ refId: 'A', signal: 'logs', search: 'x', operation: 'count' });
    expect(screen.queryByLabelText('Limit')).not.toBeInTheDocument();
  });

  it('loads more lines with the token of the page shown', async () => {
    const user = userEvent.setup();
    const frame = logsFrame([{ id: '1', body: 'a' }], [3, 4], 'A');
    const data = { state: LoadingState.Done, series: [frame], timeRange: {} as TimeRange } as PanelData;
    const query: LumoQuery = { refId: 'A', signal: 'logs', search: 'err' };
    const { ds, onRunQuery } = renderEditor(query, { data });

    expect(screen.getByText('1 log lines shown')).toBeInTheDocument();
    // Our own control, not the API's wording about tokens.
    expect(screen.queryByText(/nextPageToken/)).not.toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: /Load more/ }));
    expect(ds.loadMore).toHaveBeenCalledWith(query, [3, 4]);
    expect(onRunQuery).toHaveBeenCalled();
  });

  it('offers no more pages after the last one', () => {
    const data = { state: LoadingState.Done, series: [logsFrame([{ id: '1', body: 'a' }], [], 'A')] } as unknown as PanelData;
    renderEditor({ refId: 'A', signal: 'logs' }, { data });
    expect(screen.queryByRole('button', { name: /Load more/ })).not.toBeInTheDocument();
  });
});

describe('traces', () => {
  it('looks a trace up by ID with only the keys a lookup reads', async () => {
    const user = userEvent.setup();
    const { latest } = renderEditor({ refId: 'A', signal: 'traces', search: 'GET', labels: { 'host.name': 'h' } });
    await user.click(screen.getByRole('radio', { name: 'By trace ID' }));
    await user.type(screen.getByLabelText('Trace ID'), ' 4BF92F3577B34DA6A3CE929D0E0E4736 ');
    await user.type(screen.getByLabelText('Span limit'), '1000');
    expect(latest.current).toEqual({ refId: 'A', signal: 'traces', traceId: '4BF92F3577B34DA6A3CE929D0E0E4736', limit: 1000 });
  });

  it('flags a trace ID that is not 32 hexadecimal digits', async () => {
    const user = userEvent.setup();
    renderEditor({ refId: 'A', signal: 'traces', traceId: 'abc' });
    expect(screen.getByText('A trace ID is 32 hexadecimal digits')).toBeInTheDocument();
    await user.clear(screen.getByLabelText('Trace ID'));
    await user.type(screen.getByLabelText('Trace ID'), 'a'.repeat(32));
    expect(screen.queryByText('A trace ID is 32 hexadecimal digits')).not.toBeInTheDocument();
  });

  it('searches traces by span name, labels, severity and limit', async () => {
    const user = userEvent.setup();
    const { latest } = renderEditor({ refId: 'A', signal: 'traces' });
    await user.type(screen.getByLabelText('Span name'), 'checkout');
    await user.click(screen.getByRole('button', { name: /Add label filter/ }));
    await choose(user, screen.getByLabelText('Label 1'), 'lumo.collector.id');
    await user.type(screen.getByLabelText('Value of lumo.collector.id'), 'col-1');
    await choose(user, screen.getByLabelText('Min severity'), 'error and above');
    await user.type(screen.getByLabelText('Limit'), '20');
    expect(latest.current).toEqual({
      refId: 'A',
      signal: 'traces',
      search: 'checkout',
      labels: { 'lumo.collector.id': 'col-1' },
      severity: 17,
      limit: 20,
    });
  });
});

it('shows the notices the backend attached to this query only', () => {
  const data = {
    state: LoadingState.Done,
    series: [
      { ...logsFrame([], [], 'A'), meta: { notices: [{ severity: 'info', text: 'Note for A' }] } },
      { ...logsFrame([], [], 'B'), meta: { notices: [{ severity: 'error', text: 'Note for B' }] } },
    ],
  } as unknown as PanelData;
  renderEditor({ refId: 'A', signal: 'metrics', metric: 'm' }, { data });
  expect(screen.getByText('Note for A')).toBeInTheDocument();
  expect(screen.queryByText('Note for B')).not.toBeInTheDocument();
});

it('warns about an unknown signal and lets the user pick one', async () => {
  const user = userEvent.setup();
  const { latest } = renderEditor({ refId: 'A', signal: 'Logs', search: 'kept' });
  const alert = screen.getByText('Unknown signal "Logs"');
  expect(alert).toBeInTheDocument();
  await user.click(within(screen.getByTestId('lumo-query-editor')).getByRole('radio', { name: 'Logs' }));
  await waitFor(() => expect(latest.current).toEqual({ refId: 'A', signal: 'logs', search: 'kept' }));
});

describe('explore and dashboards', () => {
  afterEach(() => setTemplateSrv(undefined as unknown as TemplateSrv));

  it('leaves a refused trace search to the one message Grafana shows under the query', () => {
    const error = { refId: 'A', message: 'More than 1000 traces match. Shorten the time range, or narrow the search.' };
    const data = { state: LoadingState.Error, series: [], errors: [error] } as unknown as PanelData;
    renderEditor({ refId: 'A', signal: 'traces' }, { data });
    expect(screen.queryByText(/traces match/)).not.toBeInTheDocument();
    expect(screen.getByLabelText('Limit')).toHaveAttribute('placeholder', '1000');
  });

  it('warns next to a label filter holding a multi-value variable', () => {
    setTemplateSrv(fakeTemplateSrv([{ name: 'host', value: ['a', 'b'], multi: true }]) as unknown as TemplateSrv);
    renderEditor({ refId: 'A', signal: 'logs', labels: { 'host.name': '$host' } });
    expect(screen.getByText(/\$host can hold several values, but a label filter matches exactly one/)).toBeInTheDocument();
  });

  it('takes an example from the cheat sheet', async () => {
    const user = userEvent.setup();
    const { latest, onRunQuery } = renderEditor({ refId: 'C', signal: 'metrics' });
    await user.click(screen.getByRole('button', { name: /Cheat sheet/ }));
    const logs = within(screen.getByTestId('lumo-cheat-sheet')).getAllByRole('button', { name: 'Use example' })[1];
    await user.click(logs);
    expect(latest.current).toEqual({ refId: 'C', signal: 'logs', search: 'timeout', severity: 17, labels: { 'resource.service.name': 'checkout' } });
    expect(onRunQuery).toHaveBeenCalled();
  });
});
