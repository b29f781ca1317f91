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

import { App } from './app.tsx';
import { installBackend } from './backend.ts';
import { harness, type AnyProps } from './harness.ts';

installBackend();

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

// ?validationHook=absent: the settings page as Grafana before 12.4 hosts it.
const validationHook = new URLSearchParams(window.location.search).get('validationHook') !== 'absent';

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
      <App plugin={pluginExports.plugin as AnyProps} validationHook={validationHook} />
    </GrafanaData.ThemeContext.Provider>
  );
  harness.react = React.version;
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
