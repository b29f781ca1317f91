/**
 * A stand-in for the part of Grafana that loads a data-source plugin: it shares React and the
 * @grafana packages through an AMD `define`, loads the built module.js exactly as shipped, and
 * renders the plugin's configuration page and query editor the way Grafana's pages do.
 * The browser test drives this page and reads back what the editors wrote.
 */
import * as GrafanaData from '@grafana/data';
import * as GrafanaRuntime from '@grafana/runtime';
import * as GrafanaSchema from '@grafana/schema';
import * as GrafanaUI from '@grafana/ui';
import * as React from 'react';
import * as ReactDOM from 'react-dom';
import { createRoot } from 'react-dom/client';
import * as Rxjs from 'rxjs';

type AnyProps = Record<string, unknown>;

interface Harness {
  options?: AnyProps;
  saveAndTest?: boolean;
  metricQuery?: AnyProps;
  metricLegends?: string[];
  logsQuery?: AnyProps;
  logs?: { bodies: string[]; errors: string[]; ranges: Array<[number, number]> };
  traceErrors?: string[];
  query?: AnyProps;
  variableQuery?: AnyProps;
  traceQuery?: AnyProps;
  adhoc?: { keys: string[]; values: string[]; sent?: AnyProps[]; legends?: string[] };
  context?: { before: string[]; after: string[]; sent: AnyProps[] };
  requests: Array<{ url: string; params?: unknown; data?: unknown }>;
  runs: number;
  ready: boolean;
  error?: string;
}

const harness: Harness = { requests: [], runs: 0, ready: false };
(window as unknown as { __lumo: Harness }).__lumo = harness;

const shared: Record<string, unknown> = {
  react: React,
  'react-dom': ReactDOM,
  '@grafana/data': GrafanaData,
  '@grafana/ui': GrafanaUI,
  '@grafana/runtime': GrafanaRuntime,
  '@grafana/schema': GrafanaSchema,
  rxjs: Rxjs,
};

let pluginExports: AnyProps | undefined;
const define = (deps: string[], factory: (...args: unknown[]) => AnyProps) => {
  const missing = deps.filter((d) => !(d in shared));
  if (missing.length) {
    throw new Error(`module.js asked for modules Grafana does not share: ${missing.join(', ')}`);
  }
  pluginExports = factory(...deps.map((d) => shared[d]));
};
(define as unknown as { amd: object }).amd = {};
(window as unknown as { define: typeof define }).define = define;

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
const LOG_START_MS = 1_765_800_000_000;
const LOG_LINES = Array.from({ length: 30 }, (_, i) => ({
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

const instanceSettings = {
  id: 7,
  uid: 'zemtra-test',
  type: 'lumo-zemtra-datasource',
  name: 'Zemtra',
  access: 'proxy',
  readOnly: false,
  jsonData: {},
  meta: { id: 'lumo-zemtra-datasource', name: 'Zemtra', info: { logos: { small: 'img/logo.svg' } } },
};

const newDataSource = {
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

function Section({ id, title, json, children }: { id: string; title: string; json?: unknown; children: React.ReactNode }) {
  const theme = GrafanaUI.useTheme2();
  return (
    <section id={id} style={{ padding: 16, marginBottom: 16, background: theme.colors.background.primary, width: 980 }}>
      <h3 style={{ marginBottom: 12 }}>{title}</h3>
      {children}
      {json !== undefined && (
        <pre data-testid={`${id}-json`} style={{ marginTop: 12, fontSize: 12 }}>
          {JSON.stringify(json, null, 2)}
        </pre>
      )}
    </section>
  );
}

type DataSourceLike = AnyProps & {
  query: (request: AnyProps) => { subscribe: (o: { next: (r: AnyProps) => void; error?: (e: unknown) => void }) => void };
  getTagKeys: (o: AnyProps) => Promise<Array<{ text: string }>>;
  getTagValues: (o: AnyProps) => Promise<Array<{ text: string }>>;
  getLogRowContext: (row: AnyProps, o: AnyProps) => Promise<{ data: AnyProps[] }>;
  variables: { editor: React.ComponentType<AnyProps> };
};

function panelRequest(targets: AnyProps[], extra: AnyProps = {}): AnyProps {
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

function runQuery(ds: DataSourceLike, request: AnyProps): Promise<AnyProps> {
  return new Promise((resolve, reject) => {
    let last: AnyProps | undefined;
    ds.query(request).subscribe({ next: (r) => (last = r), error: reject });
    // The stand-in backend answers at once; the last answer is the whole result.
    setTimeout(() => resolve(last ?? {}), 50);
  });
}

function sentQueries(): AnyProps[] {
  const last = [...harness.requests].reverse().find((r) => r.url.startsWith('/api/ds/query'));
  return ((last?.data as { queries?: AnyProps[] })?.queries ?? []).map((q) => {
    const { datasource: _d, datasourceId: _i, intervalMs: _m, maxDataPoints: _p, queryCachingTTL: _t, ...rest } = q;
    return rest;
  });
}

/** Grafana's ad-hoc filter bar reduced to one key = value pair, fed by the data source. */
function AdHocFilters({ ds }: { ds: DataSourceLike }) {
  const panelQuery = { refId: 'A', signal: 'metrics', metric: 'system.cpu.time', operation: 'mean' };
  const [keys, setKeys] = React.useState<string[]>([]);
  const [values, setValues] = React.useState<string[]>([]);
  const [key, setKey] = React.useState<string>();
  const [value, setValue] = React.useState<string>();
  const [legends, setLegends] = React.useState<string[]>([]);
  React.useEffect(() => {
    ds.getTagKeys({ filters: [], queries: [panelQuery] }).then((k) => setKeys(k.map((x) => x.text)));
  }, [ds]);
  harness.adhoc = { ...(harness.adhoc ?? { sent: [] }), keys, values, legends };
  return (
    <GrafanaUI.Stack direction="column">
      <GrafanaUI.Stack alignItems="center">
        <GrafanaUI.Select<string>
          inputId="adhoc-key"
          width={30}
          placeholder="filter key"
          options={keys.map((k) => ({ label: k, value: k }))}
          value={key ?? null}
          onChange={(o) => {
            setKey(o?.value);
            setValue(undefined);
            ds.getTagValues({ key: o?.value, filters: [], queries: [panelQuery] }).then((v) => setValues(v.map((x) => x.text)));
          }}
        />
        <span>=</span>
        <GrafanaUI.Select<string>
          inputId="adhoc-value"
          width={30}
          placeholder="value"
          options={values.map((v) => ({ label: v, value: v }))}
          value={value ?? null}
          onChange={(o) => setValue(o?.value)}
        />
        <GrafanaUI.Button
          onClick={async () => {
            const rsp = await runQuery(ds, panelRequest([panelQuery], { filters: [{ key, operator: '=', value }] }));
            harness.adhoc = { ...(harness.adhoc as NonNullable<Harness['adhoc']>), sent: sentQueries() };
            const frames = (rsp.data ?? []) as Array<{ fields: Array<{ config: { displayNameFromDS?: string; unit?: string } }> }>;
            setLegends(frames.map((f) => `${f.fields[1].config.displayNameFromDS} [${f.fields[1].config.unit}]`));
          }}
        >
          Apply filter
        </GrafanaUI.Button>
      </GrafanaUI.Stack>
      <div data-testid="adhoc-legends">{legends.join('; ')}</div>
      {legends.length > 0 && <pre style={{ fontSize: 12 }}>{JSON.stringify(harness.adhoc?.sent ?? [], null, 2)}</pre>}
    </GrafanaUI.Stack>
  );
}

/** Log context as Grafana's log view asks for it: lines before and after one row. */
function LogContext({ ds }: { ds: DataSourceLike }) {
  const row = LOG_LINES[15];
  const [shown, setShown] = React.useState<{ before: string[]; after: string[] }>();
  const frame = {
    length: 1,
    fields: [{ name: 'id', type: 'string', config: {}, values: [row.id] }],
  };
  const logRow = {
    timeEpochMs: row.ms,
    rowIndex: 0,
    dataFrame: frame,
    labels: JSON.parse(row.labels),
    entry: row.body,
  };
  const bodies = (r: { data: AnyProps[] }) => {
    const f = r.data[0] as { fields: Array<{ name: string; values: unknown[] }> } | undefined;
    return (f?.fields.find((x) => x.name === 'body')?.values ?? []) as string[];
  };
  return (
    <GrafanaUI.Stack direction="column">
      <div>
        Row: <code>{row.body}</code>
      </div>
      <div>
        <GrafanaUI.Button
          onClick={async () => {
            const before = bodies(await ds.getLogRowContext(logRow, { direction: 'BACKWARD', limit: 5 }));
            const sentBefore = sentQueries();
            const after = bodies(await ds.getLogRowContext(logRow, { direction: 'FORWARD', limit: 5 }));
            harness.context = { before, after, sent: [...sentBefore, ...sentQueries()] };
            setShown({ before, after });
          }}
        >
          Show context
        </GrafanaUI.Button>
      </div>
      {shown && (
        <div data-testid="log-context">
          <div>
            <strong>After (newer)</strong>
            {shown.after.map((b) => (
              <div key={b}>{b}</div>
            ))}
          </div>
          <div style={{ background: '#444', padding: 2 }}>{row.body}</div>
          <div>
            <strong>Before (older)</strong>
            {shown.before.map((b) => (
              <div key={b}>{b}</div>
            ))}
          </div>
          <pre style={{ fontSize: 12 }}>{JSON.stringify(harness.context?.sent.slice(0, 2) ?? [], null, 2)}</pre>
        </div>
      )}
    </GrafanaUI.Stack>
  );
}

/** Grafana 13's validation hook of the settings page: validators run on Save & test. */
function useValidation() {
  return React.useMemo(() => {
    const validators: Array<() => Promise<boolean> | boolean> = [];
    const errors: Record<string, string> = {};
    return {
      registerValidation: (v: () => Promise<boolean> | boolean) => {
        validators.push(v);
        return () => {
          validators.splice(validators.indexOf(v), 1);
        };
      },
      validate: async () => (await Promise.all(validators.map((v) => v()))).every(Boolean),
      isValid: () => Object.keys(errors).length === 0,
      getErrors: () => errors,
      setError: (field: string, message: string) => {
        errors[field] = message;
      },
      clearError: (field: string) => {
        delete errors[field];
      },
    };
  }, []);
}

/** Query errors as Grafana shows them under a query row: one alert per error. */
function QueryErrors({ errors, testId }: { errors: Array<{ message?: string }>; testId: string }) {
  return (
    <div data-testid={testId}>
      {errors.map((e, i) => (
        <GrafanaUI.Alert key={i} severity="error" title={e.message ?? ''} />
      ))}
    </div>
  );
}

function responseErrors(rsp: AnyProps): Array<{ message?: string }> {
  const errors = (rsp.errors as Array<{ message?: string }> | undefined) ?? [];
  const error = rsp.error as { message?: string } | undefined;
  return errors.length ? errors : error ? [error] : [];
}

/** A time series panel's legend: the name Grafana gives each series, with the series' colour. */
function Legend({ frames }: { frames: GrafanaData.DataFrame[] }) {
  const theme = GrafanaUI.useTheme2();
  const names = frames.map((frame) => {
    const field = frame.fields.find((f) => f.type === 'number');
    return field ? GrafanaData.getFieldDisplayName(field, frame, frames) : '';
  });
  harness.metricLegends = names;
  const colors = ['green', 'yellow', 'blue', 'red'];
  return (
    <div data-testid="metric-legend" style={{ display: 'flex', flexDirection: 'column', gap: 4, marginTop: 8 }}>
      {frames.map((frame, i) => {
        const field = frame.fields.find((f) => f.type === 'number');
        const values = (field?.values ?? []) as number[];
        const width = 520;
        const points = values.map((v, x) => `${(x / Math.max(values.length - 1, 1)) * width},${40 - (v - 1) * 12}`).join(' ');
        return (
          <div key={i} style={{ display: 'flex', alignItems: 'center', gap: 12 }}>
            <svg width={width} height={44}>
              <polyline points={points} fill="none" stroke={theme.visualization.getColorByName(colors[i % colors.length])} strokeWidth={2} />
            </svg>
            <span style={{ borderLeft: `12px solid ${theme.visualization.getColorByName(colors[i % colors.length])}`, paddingLeft: 6 }}>{names[i]}</span>
          </div>
        );
      })}
    </div>
  );
}

/**
 * A table of a frame as Grafana's table panel fills it: column titles are the fields' display
 * names and cells their values through Grafana's display processors (units, time formats).
 */
function TableView({ frame }: { frame: GrafanaData.DataFrame }) {
  const theme = GrafanaUI.useTheme2();
  const [shown] = GrafanaData.applyFieldOverrides({
    data: [frame],
    fieldConfig: { defaults: {}, overrides: [] },
    replaceVariables: (v: string) => v,
    theme,
    timeZone: 'utc',
  });
  const cell = { padding: '4px 10px', borderBottom: `1px solid ${theme.colors.border.weak}`, textAlign: 'left' as const, whiteSpace: 'nowrap' as const };
  return (
    <table style={{ borderCollapse: 'collapse', fontSize: 13 }}>
      <thead>
        <tr>
          {shown.fields.map((f) => (
            <th key={f.name} style={{ ...cell, color: theme.colors.text.secondary }}>
              {GrafanaData.getFieldDisplayName(f, shown, [shown])}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {Array.from({ length: shown.length }, (_, row) => (
          <tr key={row}>
            {shown.fields.map((f) => (
              <td key={f.name} style={cell}>
                {f.display ? GrafanaData.formattedValueToString(f.display(f.values[row])) : String(f.values[row])}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

/** Milliseconds Explore's clock moves on between two runs of one query. */
const CLOCK_STEP_MS = 7_000;

function App({ plugin }: { plugin: AnyProps }) {
  const components = plugin.components as Record<string, React.ComponentType<AnyProps>>;
  const DataSourceClass = plugin.DataSourceClass as new (s: unknown) => AnyProps & {
    getDefaultQuery: (app: string) => AnyProps;
  };
  const datasource = React.useMemo(() => new DataSourceClass(instanceSettings), [DataSourceClass]);
  const [options, setOptions] = React.useState<AnyProps>(newDataSource);
  const [query, setQuery] = React.useState<AnyProps>(() => ({ refId: 'A', ...datasource.getDefaultQuery('explore') }));
  const [variableQuery, setVariableQuery] = React.useState<AnyProps>({ refId: 'variable' });
  const [traceQuery, setTraceQuery] = React.useState<AnyProps>({ refId: 'T', signal: 'traces', search: 'GET /cart' });
  const [traceData, setTraceData] = React.useState<AnyProps>();
  const validation = useValidation();
  const [metricQuery, setMetricQuery] = React.useState<AnyProps>({ refId: 'M', signal: 'metrics', metric: 'system.cpu.time', operation: 'mean' });
  const [metricFrames, setMetricFrames] = React.useState<GrafanaData.DataFrame[]>([]);
  const [logsQuery, setLogsQuery] = React.useState<AnyProps>({ refId: 'L', signal: 'logs', search: 'checkout', limit: 10 });
  const [logsData, setLogsData] = React.useState<AnyProps>();
  const clock = React.useRef(LOG_START_MS + 3_600_000);
  harness.metricQuery = metricQuery;
  harness.logsQuery = logsQuery;
  harness.options = options;
  harness.query = query;
  harness.variableQuery = variableQuery;
  harness.traceQuery = traceQuery;
  const ds = datasource as unknown as DataSourceLike;
  (window as unknown as { __lumoDatasource: unknown }).__lumoDatasource = datasource;
  const VariableEditor = ds.variables.editor;
  const ConfigEditor = components.ConfigEditor;
  const QueryEditor = components.QueryEditor;
  return (
    <div>
      <Section id="config" title="Data source settings" json={{ jsonData: options.jsonData, secureJsonData: options.secureJsonData }}>
        <ConfigEditor options={options} onOptionsChange={setOptions} validation={validation} />
        <GrafanaUI.Button
          onClick={async () => {
            harness.saveAndTest = await validation.validate();
          }}
        >
          Save &amp; test
        </GrafanaUI.Button>
      </Section>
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

function start() {
  if (!pluginExports || typeof pluginExports.plugin !== 'object') {
    throw new Error('module.js did not export a plugin');
  }
  const theme = GrafanaData.createTheme();
  document.body.style.background = theme.colors.background.canvas;
  document.body.style.color = theme.colors.text.primary;
  document.body.style.fontFamily = theme.typography.fontFamily;
  createRoot(document.getElementById('root')!).render(
    <GrafanaData.ThemeContext.Provider value={theme}>
      <GrafanaUI.GlobalStyles />
      <App plugin={pluginExports.plugin as AnyProps} />
    </GrafanaData.ThemeContext.Provider>
  );
  harness.ready = true;
}

const script = document.createElement('script');
script.src = 'module.js';
script.onload = () => {
  try {
    start();
  } catch (err) {
    harness.error = String(err);
  }
};
script.onerror = () => {
  harness.error = 'module.js could not be loaded';
};
window.addEventListener('error', (event) => {
  harness.error = harness.error ?? String(event.message);
});
document.head.appendChild(script);
