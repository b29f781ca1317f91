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
  'service.name': ['checkout', 'payments'],
};

/** Thirty log lines of the checkout service, one a second, as the store keeps them. */
const LOG_START_MS = 1_765_800_000_000;
const LOG_LINES = Array.from({ length: 30 }, (_, i) => ({
  ms: LOG_START_MS + i * 1000,
  id: `r${String(i).padStart(2, '0')}`,
  body: `checkout step ${i}`,
  labels: JSON.stringify({ 'lumo.collector.id': 'c1', 'resource.service.name': 'checkout' }),
}));

interface SentQuery {
  refId: string;
  signal?: string;
  traceId?: string;
  metric?: string;
  labels?: Record<string, string>;
  limit?: number;
  groupBy?: string[];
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
    if (q.signal === 'traces' && !q.traceId) {
      results[q.refId] = { status: 502, error: 'trace search exceeds requested limit; narrow the search or increase the limit up to 1000', frames: [] };
    } else if (q.signal === 'logs') {
      const from = Number(body.from);
      const to = Number(body.to);
      const service = q.labels?.['resource.service.name'] ?? q.labels?.['service.name'];
      const rows = LOG_LINES.filter((l) => l.ms >= from && l.ms < to && (!service || service === 'checkout'))
        .sort((a, b) => b.ms - a.ms)
        .slice(0, q.limit ?? 100);
      const meta = { preferredVisualisationType: 'logs', custom: { lumoSignal: 'logs', lumoJsonFields: ['labels'], nextPageToken: [], hasMore: false } };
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
      const labels = {
        'lumo.metric.unit': 's',
        'lumo.metric.kind': 'sum',
        'lumo.metric.temporality': 'cumulative',
        'lumo.value.type': 'double',
        'lumo.series.id': '9f86d081884c7d65',
        'resource.host.name': q.labels?.['host.name'] ?? 'web-1',
      };
      results[q.refId] = {
        status: 200,
        frames: [
          frameJson(metric, q.refId, undefined, [
            { name: 'Time', type: 'time', values: [Number(body.from)] },
            { name: metric, type: 'number', values: [1.5], labels },
          ]),
        ],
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
        <ConfigEditor options={options} onOptionsChange={setOptions} />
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
      <Section id="traces" title="Trace search in Explore" json={traceQuery}>
        <QueryEditor
          query={traceQuery}
          datasource={datasource}
          app="explore"
          data={traceData}
          onChange={setTraceQuery}
          onRunQuery={async () => {
            const rsp = await runQuery(ds, panelRequest([traceQuery], { app: 'explore' }));
            setTraceData({ state: rsp.state ?? 'Done', series: rsp.data ?? [], errors: rsp.errors, error: rsp.error, timeRange: {} });
          }}
        />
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
