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
  requests: Array<{ url: string; params?: unknown }>;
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
GrafanaRuntime.setBackendSrv({
  fetch: (req: { url: string; params?: Record<string, string> }) => {
    harness.requests.push({ url: req.url, params: req.params });
    let data: unknown = [];
    if (req.url.endsWith('/resources/metrics')) {
      data = ['system.cpu.time', 'system.memory.usage', 'system.network.io'];
    } else if (req.url.endsWith('/resources/labels')) {
      data = req.params?.metric === 'system.cpu.time' ? (LABEL_VALUES[req.params?.label ?? ''] ?? []) : [];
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

function Section({ id, title, json, children }: { id: string; title: string; json: unknown; children: React.ReactNode }) {
  const theme = GrafanaUI.useTheme2();
  return (
    <section id={id} style={{ padding: 16, marginBottom: 16, background: theme.colors.background.primary, width: 980 }}>
      <h3 style={{ marginBottom: 12 }}>{title}</h3>
      {children}
      <pre data-testid={`${id}-json`} style={{ marginTop: 12, fontSize: 12 }}>
        {JSON.stringify(json, null, 2)}
      </pre>
    </section>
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
  harness.options = options;
  harness.query = query;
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
