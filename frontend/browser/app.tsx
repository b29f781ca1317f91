/** The pages of the stand-in, one section each, as Grafana would show them to a user. */
import * as GrafanaData from '@grafana/data';
import * as React from 'react';

import { AdHocFilters } from './adhocFilters.tsx';
import { instanceSettings, LOG_START_MS } from './backend.ts';
import { ConfigPage } from './configPage.tsx';
import { harness, type AnyProps } from './harness.ts';
import { LogContext } from './logContext.tsx';
import { panelRequest, runQuery, type DataSourceLike } from './panelQueries.ts';
import { Legend, QueryErrors, responseErrors, Section, TableView } from './widgets.tsx';

/** Milliseconds Explore's clock moves on between two runs of one query. */
const CLOCK_STEP_MS = 7_000;

export function App({ plugin, validationHook }: { plugin: AnyProps; validationHook: boolean }) {
  const components = plugin.components as Record<string, React.ComponentType<AnyProps>>;
  const DataSourceClass = plugin.DataSourceClass as new (s: unknown) => AnyProps & {
    getDefaultQuery: (app: string) => AnyProps;
  };
  const datasource = React.useMemo(() => new DataSourceClass(instanceSettings), [DataSourceClass]);
  const [query, setQuery] = React.useState<AnyProps>(() => ({ refId: 'A', ...datasource.getDefaultQuery('explore') }));
  const [variableQuery, setVariableQuery] = React.useState<AnyProps>({ refId: 'variable' });
  const [traceQuery, setTraceQuery] = React.useState<AnyProps>({ refId: 'T', signal: 'traces', search: 'GET /cart' });
  const [traceData, setTraceData] = React.useState<AnyProps>();
  const [metricQuery, setMetricQuery] = React.useState<AnyProps>({ refId: 'M', signal: 'metrics', metric: 'system.cpu.time', operation: 'mean' });
  const [metricFrames, setMetricFrames] = React.useState<GrafanaData.DataFrame[]>([]);
  const [logsQuery, setLogsQuery] = React.useState<AnyProps>({ refId: 'L', signal: 'logs', search: 'checkout', limit: 10 });
  const [logsData, setLogsData] = React.useState<AnyProps>();
  const clock = React.useRef(LOG_START_MS + 3_600_000);
  harness.metricQuery = metricQuery;
  harness.logsQuery = logsQuery;
  harness.query = query;
  harness.variableQuery = variableQuery;
  harness.traceQuery = traceQuery;
  const ds = datasource as unknown as DataSourceLike;
  (window as unknown as { __lumoDatasource: unknown }).__lumoDatasource = datasource;
  const VariableEditor = ds.variables.editor;
  const QueryEditor = components.QueryEditor;
  return (
    <div>
      <ConfigPage editor={components.ConfigEditor} withHook={validationHook} />
      <Section id="query" title="Query" json={query}>
        <QueryEditor
          query={query}
          datasource={datasource}
          app="explore"
          onChange={setQuery}
          onRunQuery={() => {
            harness.runs++;
          }}
        />
      </Section>
      <Section id="variable" title="Dashboard variable (query)" json={variableQuery}>
        <VariableEditor query={variableQuery} datasource={datasource} onChange={setVariableQuery} onRunQuery={() => {}} />
      </Section>
      <Section id="adhoc" title="Ad-hoc filters on a metric panel" json={undefined}>
        <AdHocFilters ds={ds} />
      </Section>
      <Section id="context" title="Log context" json={undefined}>
        <LogContext ds={ds} />
      </Section>
      <Section id="metric-panel" title="Time series panel" json={metricQuery}>
        <QueryEditor
          query={metricQuery}
          datasource={datasource}
          app="dashboard"
          onChange={setMetricQuery}
          onRunQuery={async () => {
            const rsp = await runQuery(ds, panelRequest([harness.metricQuery as AnyProps]));
            setMetricFrames((rsp.data ?? []) as GrafanaData.DataFrame[]);
          }}
        />
        <Legend frames={metricFrames} />
      </Section>
      <Section id="logs" title="Logs in Explore, last hour" json={undefined}>
        <QueryEditor
          query={logsQuery}
          datasource={datasource}
          app="explore"
          data={logsData}
          onChange={setLogsQuery}
          onRunQuery={async () => {
            // "Last 1 hour" is evaluated again at every run, and Explore's clock has moved on.
            clock.current += CLOCK_STEP_MS;
            const now = clock.current;
            const from = GrafanaData.dateTime(now - 3_600_000);
            const to = GrafanaData.dateTime(now);
            const rsp = await runQuery(ds, panelRequest([harness.logsQuery as AnyProps], { app: 'explore', range: { from, to, raw: { from: 'now-1h', to: 'now' } } }));
            const series = (rsp.data ?? []) as GrafanaData.DataFrame[];
            setLogsData({ state: rsp.state ?? 'Done', series, errors: rsp.errors, error: rsp.error, timeRange: {} });
            const frame = series[0];
            const body = frame?.fields.find((f) => f.name === 'body');
            const requests = harness.requests.filter((r) => r.url.startsWith('/api/ds/query'));
            harness.logs = {
              bodies: ((body?.values ?? []) as string[]).slice(),
              errors: responseErrors(rsp).map((e) => e.message ?? ''),
              ranges: requests.map((r) => {
                const d = r.data as { from: string; to: string };
                return [Number(d.from), Number(d.to)] as [number, number];
              }),
            };
          }}
        />
        <QueryErrors errors={responseErrors((logsData ?? {}) as AnyProps)} testId="logs-errors" />
        <div data-testid="log-lines" style={{ columns: 2, fontFamily: 'monospace', fontSize: 12, marginTop: 8 }}>
          {((((logsData?.series as GrafanaData.DataFrame[] | undefined)?.[0]?.fields.find((f) => f.name === 'body')?.values ?? []) as string[])).map((b, i) => (
            <div key={i}>{b}</div>
          ))}
        </div>
      </Section>
      <Section id="traces" title="Trace search in Explore" json={traceQuery}>
        <QueryEditor
          query={traceQuery}
          datasource={datasource}
          app="explore"
          data={traceData}
          onChange={setTraceQuery}
          onRunQuery={async () => {
            const rsp = await runQuery(ds, panelRequest([harness.traceQuery as AnyProps], { app: 'explore' }));
            harness.traceErrors = responseErrors(rsp).map((e) => e.message ?? '');
            setTraceData({ state: rsp.state ?? 'Done', series: rsp.data ?? [], errors: rsp.errors, error: rsp.error, timeRange: {} });
          }}
        />
        <QueryErrors errors={responseErrors((traceData ?? {}) as AnyProps)} testId="trace-errors" />
        {((traceData?.series as GrafanaData.DataFrame[] | undefined) ?? []).slice(0, 1).map((frame, i) => (
          <div key={i} data-testid="trace-table" style={{ marginTop: 8 }}>
            <TableView frame={frame} />
          </div>
        ))}
      </Section>
    </div>
  );
}

