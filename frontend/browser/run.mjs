// Renders the built plugin's configuration page and query editor in headless Chromium, fills
// them in like a user, and checks the settings and query JSON they produce. Screenshots go to
// test-output/frontend/ at the repository root.
//
// LUMO_BROWSER_BUILD names the built stand-in page to use (default browser/.build; one per
// Grafana package set), LUMO_EXPECT_REACT the React version that page must bundle.
// LUMO_RETAKE_SCREENSHOTS=1 also writes the plugin's catalog screenshots (plugin.json's
// info.screenshots) into frontend/img/, to be looked at and committed; without it they stay.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const buildDir = resolve(process.env.LUMO_BROWSER_BUILD ?? join(here, '.build'));
const pluginDir = process.env.LUMO_PLUGIN_DIR ?? join(repo, 'dist');
const outDir = process.env.LUMO_TEST_OUTPUT ?? join(repo, 'test-output', 'frontend');
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
const OVERALL_LIMIT_MS = 300_000;
const catalogDir = join(here, '..', 'img');
const retakeCatalog = process.env.LUMO_RETAKE_SCREENSHOTS === '1';

const watchdog = setTimeout(() => {
  console.error(`browser test did not finish within ${OVERALL_LIMIT_MS / 1000} s`);
  process.exit(1);
}, OVERALL_LIMIT_MS);

function preparePage() {
  for (const needed of [join(pluginDir, 'module.js'), join(buildDir, 'host.js')]) {
    if (!existsSync(needed)) {
      throw new Error(`${needed} is missing: build the plugin and the test page first`);
    }
  }
  copyFileSync(join(pluginDir, 'module.js'), join(buildDir, 'module.js'));
  const styles = readdirSync(buildDir)
    .filter((f) => f.endsWith('.css'))
    .map((f) => `<link rel="stylesheet" href="${f}">`)
    .join('\n');
  // Grafana's runtime package reads its boot data as soon as it loads.
  writeFileSync(
    join(buildDir, 'index.html'),
    `<!doctype html>
<html><head><meta charset="utf-8"><title>Lumo plugin</title>${styles}
<script>window.grafanaBootData = { settings: { featureToggles: {}, buildInfo: {} }, user: {}, navTree: [] };</script>
</head><body><div id="root"></div><script src="host.js"></script></body></html>`
  );
  return pathToFileURL(join(buildDir, 'index.html'));
}

async function choose(page, inputSelector, option) {
  await page.click(inputSelector);
  await page.getByRole('option', { name: option, exact: true }).click();
}

/**
 * A catalog screenshot, when asked for: the page as a user sees it, without the test's JSON or
 * the focus the test's typing left behind (styled away: moving the focus would run the editors).
 */
const CATALOG_STYLE = `[data-testid$="-json"] { display: none !important; }
*:focus, *:focus-visible { outline: none !important; box-shadow: none !important; }
::selection { background: transparent !important; color: inherit !important; }`;

async function catalogShot(page, locator, name) {
  if (!retakeCatalog) {
    return;
  }
  const style = await page.addStyleTag({ content: CATALOG_STYLE });
  await locator.screenshot({ path: join(catalogDir, name) });
  await style.evaluate((node) => node.remove());
}

const harness = (page, key) => page.evaluate((k) => window.__lumo[k], key);

const CERT = '-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUQ0kx\n-----END CERTIFICATE-----';
const KEY = '-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEG\n-----END PRIVATE KEY-----';

const REQUIRED = ['Endpoint is required', 'Tenant is required', 'Client ID is required', 'Client secret is required'];
const SAVE_FAILS = 'Save & test will fail until these settings are fixed';

const checks = [
  [
    'configuration page is quiet until Save & test, then tells what is missing, and writes settings, secrets and TLS',
    async (page) => {
      const config = page.locator('#config');
      assert.equal(await page.inputValue('#lumo-bucket'), 'metrics');
      for (const text of REQUIRED) {
        assert.equal(await config.getByText(text).count(), 0, `a new page shows no "${text}"`);
      }
      await config.screenshot({ path: join(outDir, 'config-editor-new.png') });

      await config.getByRole('button', { name: 'Save & test' }).click();
      for (const text of REQUIRED) {
        await config.getByText(text).waitFor();
      }
      assert.equal(await harness(page, 'saveAndTest'), false);
      await config.getByText(SAVE_FAILS).waitFor();
      await config.screenshot({ path: join(outDir, 'config-editor-error.png') });

      await page.fill('#lumo-endpoint', 'http://localhost:7443');
      await config.getByText(/plaintext HTTP is allowed only for a numeric loopback address/).waitFor();
      await page.fill('#lumo-endpoint', 'https://10.20.0.7:7443');
      await page.fill('#lumo-tenant', 'acme');
      await page.fill('#lumo-client-id', 'grafana-reader');
      await page.fill('#lumo-client-secret', 's3cret');
      await catalogShot(page, page.getByTestId('lumo-config-editor'), 'screenshot-config.png');

      // A private store: its own CA, a client certificate for mutual TLS, the name in its certificate.
      await config.getByText('With CA certificate', { exact: true }).click();
      await config.getByText('TLS client authentication', { exact: true }).click();
      await page.fill('#lumo-tlsCACert', 'MIIBszCCAVmgAwIBAgIU (the base64 without its PEM lines)');
      await page.fill('#lumo-tlsClientCert', CERT);
      await page.fill('#lumo-tlsClientKey', KEY);
      await page.fill('#lumo-server-name', 'zemtra.internal.example.com');
      await config.getByText('CA certificate must be PEM text: a block from -----BEGIN CERTIFICATE----- to -----END CERTIFICATE-----').waitFor();
      await page.locator('[data-testid="lumo-tls"]').scrollIntoViewIfNeeded();
      await config.screenshot({ path: join(outDir, 'config-editor-tls.png') });

      await page.fill('#lumo-tlsCACert', CERT);
      await config.getByText(SAVE_FAILS).waitFor({ state: 'detached' });
      await config.getByRole('button', { name: 'Save & test' }).click();
      await page.waitForFunction(() => window.__lumo.saveAndTest === true);

      const options = await harness(page, 'options');
      // An untouched bucket stays absent, so the backend's own default applies.
      assert.deepEqual(options.jsonData, {
        endpoint: 'https://10.20.0.7:7443',
        tenant: 'acme',
        tlsAuthWithCACert: true,
        tlsAuth: true,
        serverName: 'zemtra.internal.example.com',
      });
      assert.deepEqual(options.secureJsonData, {
        clientId: 'grafana-reader',
        clientSecret: 's3cret',
        tlsCACert: CERT,
        tlsClientCert: CERT,
        tlsClientKey: KEY,
      });
      assert.equal(await page.inputValue('#lumo-client-secret'), 's3cret');
      assert.equal(await page.getAttribute('#lumo-client-secret', 'type'), 'password');
      await config.screenshot({ path: join(outDir, 'config-editor.png') });
    },
  ],
  [
    'metrics query from the pickers',
    async (page) => {
      const query = page.locator('#query');
      await choose(page, '#lumo-A-metric', 'system.cpu.time');
      await choose(page, '#lumo-A-operation', 'sum');
      await query.getByRole('button', { name: 'Add label filter' }).click();
      await choose(page, '#lumo-A-label-key-0', 'resource.host.name');
      await choose(page, '#lumo-A-label-value-0', 'web-2');
      await choose(page, '#lumo-A-group-by', 'resource.service.name');
      await page.keyboard.press('Escape');

      assert.deepEqual(await harness(page, 'query'), {
        refId: 'A',
        signal: 'metrics',
        metric: 'system.cpu.time',
        operation: 'sum',
        labels: { 'resource.host.name': 'web-2' },
        groupBy: ['resource.service.name'],
      });
      const requests = await harness(page, 'requests');
      assert.ok(requests.some((r) => r.url.endsWith('/api/datasources/uid/zemtra-test/resources/metrics')));
      assert.ok(
        requests.some((r) => r.url.endsWith('/resources/labels') && r.params?.metric === 'system.cpu.time' && r.params?.label === 'resource.host.name')
      );
      await page.mouse.click(5, 5);
      await query.screenshot({ path: join(outDir, 'query-editor-metrics.png') });
    },
  ],
  [
    'logs query keeps the indexed label and typed fields',
    async (page) => {
      const query = page.locator('#query');
      await query.getByRole('radio', { name: 'Logs' }).click();
      await page.fill('#lumo-A-search', 'payment declined');
      await choose(page, '#lumo-A-severity', 'error and above');
      await page.fill('#lumo-A-limit', '5000');
      await query.getByText('Enter a whole number from 1 to 1000').waitFor();
      await page.fill('#lumo-A-limit', '250');
      assert.deepEqual(await harness(page, 'query'), {
        refId: 'A',
        signal: 'logs',
        search: 'payment declined',
        severity: 17,
        labels: { 'resource.host.name': 'web-2' },
        limit: 250,
      });
      await query.screenshot({ path: join(outDir, 'query-editor-logs.png') });
    },
  ],
  [
    'trace lookup by ID',
    async (page) => {
      const query = page.locator('#query');
      await query.getByRole('radio', { name: 'Traces' }).click();
      await query.getByRole('radio', { name: 'By trace ID' }).click();
      await page.fill('#lumo-A-trace-id', '4bf92f3577b34da6a3ce929d0e0e4736');
      assert.deepEqual(await harness(page, 'query'), {
        refId: 'A',
        signal: 'traces',
        traceId: '4bf92f3577b34da6a3ce929d0e0e4736',
        limit: 250,
      });
    },
  ],
  [
    'variable editor builds a label values query with its text form',
    async (page) => {
      const section = page.locator('#variable');
      assert.equal(await section.getByTestId('lumo-variable-definition').textContent(), 'metrics()');
      await section.getByRole('radio', { name: 'Label values' }).click();
      await choose(page, '#lumo-variable-metric', 'system.cpu.time');
      await choose(page, '#lumo-variable-label', 'resource.host.name');
      const q = await harness(page, 'variableQuery');
      assert.equal(q.kind, 'labelValues');
      assert.equal(q.metric, 'system.cpu.time');
      assert.equal(q.label, 'resource.host.name');
      assert.equal(q.query, 'label_values(system.cpu.time, resource.host.name)');
      // What the variable then lists comes from the labels route.
      const values = await page.evaluate(async () => {
        const ds = window.__lumoDatasource;
        return ds.variableValues(window.__lumo.variableQuery, {});
      });
      assert.deepEqual(values, ['web-1', 'web-2']);
      await section.screenshot({ path: join(outDir, 'variable-editor.png') });
    },
  ],
  [
    'ad-hoc filter keys, values from the panel metric, and the filter applied to the query sent',
    async (page) => {
      const section = page.locator('#adhoc');
      await page.waitForFunction(() => (window.__lumo.adhoc?.keys ?? []).length > 0);
      const { keys } = await harness(page, 'adhoc');
      assert.ok(keys.includes('resource.host.name') && keys.includes('attributes.cpu.mode'));
      assert.ok(!keys.includes('host.name') && !keys.includes('cpu.mode'), 'one spelling per field');
      await choose(page, '#adhoc-key', 'resource.host.name');
      await choose(page, '#adhoc-value', 'web-2');
      await section.getByRole('button', { name: 'Apply filter' }).click();
      await section.getByTestId('adhoc-legends').getByText('system.cpu.time{resource.service.name="checkout", resource.host.name="web-2"} [s]').waitFor();
      const { sent } = await harness(page, 'adhoc');
      assert.deepEqual(sent, [
        { refId: 'A', signal: 'metrics', metric: 'system.cpu.time', operation: 'mean', labels: { 'resource.host.name': 'web-2' } },
      ]);
      await section.screenshot({ path: join(outDir, 'adhoc-filters.png') });
    },
  ],
  [
    'log context lists the lines before and after a row of the same service',
    async (page) => {
      const section = page.locator('#context');
      await section.getByRole('button', { name: 'Show context' }).click();
      await section.getByTestId('log-context').waitFor();
      const context = await harness(page, 'context');
      assert.deepEqual(context.before, ['checkout step 14', 'checkout step 13', 'checkout step 12', 'checkout step 11', 'checkout step 10']);
      assert.deepEqual(context.after, ['checkout step 20', 'checkout step 19', 'checkout step 18', 'checkout step 17', 'checkout step 16']);
      for (const q of context.sent) {
        assert.deepEqual(q.labels, { 'lumo.collector.id': 'c1', 'resource.service.name': 'checkout' });
      }
      await section.screenshot({ path: join(outDir, 'log-context.png') });
    },
  ],
  [
    'a metric panel names its series by the labels that differ, then by the legend format, with the minimum interval',
    async (page) => {
      const section = page.locator('#metric-panel');
      await page.fill('#lumo-M-interval', '5m');
      await page.press('#lumo-M-interval', 'Tab');
      await section.getByTestId('metric-legend').getByText('system.cpu.time{resource.host.name="web-1"}').waitFor();
      assert.deepEqual(await harness(page, 'metricLegends'), [
        'system.cpu.time{resource.host.name="web-1"}',
        'system.cpu.time{resource.host.name="web-2"}',
      ]);
      await page.fill('#lumo-M-legend', 'CPU of {{resource.host.name}} ({{lumo.metric.unit}})');
      await page.press('#lumo-M-legend', 'Tab');
      await section.getByText('CPU of web-2 (s)').waitFor();
      assert.deepEqual(await harness(page, 'metricLegends'), ['CPU of web-1 (s)', 'CPU of web-2 (s)']);
      const q = await harness(page, 'metricQuery');
      assert.equal(q.legendFormat, 'CPU of {{resource.host.name}} ({{lumo.metric.unit}})');
      assert.equal(q.interval, '5m');
      const last = [...(await harness(page, 'requests'))].reverse().find((r) => r.url.startsWith('/api/ds/query'));
      assert.equal(last.data.queries[0].intervalMs, 300000, 'the minimum interval is the step sent');
      await section.screenshot({ path: join(outDir, 'metric-legend-format.png') });
      await catalogShot(page, section, 'screenshot-metrics.png');
    },
  ],
  [
    'load more on a relative range reads the next page over the first page\'s range',
    async (page) => {
      const section = page.locator('#logs');
      // Enter runs the query; leaving the field runs it once more, seven seconds later on
      // Explore's clock: the last hour then holds lines 14 to 29, newest first, ten a page.
      await page.press('#lumo-L-search', 'Enter');
      await page.press('#lumo-L-search', 'Tab');
      await page.waitForFunction(() => (window.__lumo.logs?.ranges.length ?? 0) >= 2);
      await section.getByText('10 log lines shown').waitFor();
      await section.getByRole('button', { name: 'Load more' }).click();
      await section.getByText('16 log lines shown').waitFor();
      const logs = await harness(page, 'logs');
      assert.deepEqual(logs.errors, []);
      assert.equal(await section.getByTestId('logs-errors').textContent(), '');
      assert.deepEqual(logs.bodies, Array.from({ length: 16 }, (_, i) => `checkout step ${29 - i}`));
      const [first, second] = logs.ranges.slice(-2);
      assert.deepEqual(second, first, 'the second page is read over the first page\'s range');
      await section.screenshot({ path: join(outDir, 'logs-load-more-relative-range.png') });
      await catalogShot(page, section, 'screenshot-logs.png');

      // A plain run afterwards starts over on the range of the moment, 28 s on: lines 28 and 29.
      await page.press('#lumo-L-search', 'Enter');
      await section.getByText('2 log lines shown').waitFor();
      const after = (await harness(page, 'logs')).ranges.at(-1);
      assert.ok(after[0] > first[0]);
    },
  ],
  [
    'trace search table: titled columns, a duration, newest first; a refusal says so once',
    async (page) => {
      const section = page.locator('#traces');
      assert.equal((await harness(page, 'traceQuery')).search, 'GET /cart');
      await page.press('#lumo-T-search', 'Enter');
      const table = section.getByTestId('trace-table');
      for (const title of ['Trace ID', 'Start time', 'Duration', 'Spans', 'Services', 'Operations']) {
        await table.getByText(title, { exact: true }).first().waitFor();
      }
      const rows = await table.getByRole('row').allTextContents();
      const order = ['4bf92f3577b34da6a3ce929d0e0e4736', 'c8a2b3e9f0d14e6b9a7c5d3e1f2a4b6c', '0af7651916cd43dd8448eb211c80319c'];
      const seen = order.map((id) => rows.findIndex((r) => r.includes(id)));
      assert.ok(seen.every((i, n) => i >= 0 && (n === 0 || i > seen[n - 1])), `newest trace first: ${rows.join(' | ')}`);
      assert.ok(rows.some((r) => r.includes('2.25 s')), `a duration column: ${rows.join(' | ')}`);
      await section.screenshot({ path: join(outDir, 'trace-search-table.png') });
      await catalogShot(page, section, 'screenshot-traces.png');

      await page.fill('#lumo-T-search', 'GET /checkout');
      await page.press('#lumo-T-search', 'Enter');
      await section.getByTestId('trace-errors').getByText(/More than 1000 traces match/).waitFor();
      assert.deepEqual(await harness(page, 'traceErrors'), [
        'More than 1000 traces match. Shorten the time range, or narrow the search with a span name, a label filter or a minimum severity.',
      ]);
      assert.equal(await section.getByText(/traces match/).count(), 1, 'one message');
      const requests = await harness(page, 'requests');
      const last = [...requests].reverse().find((r) => r.url.startsWith('/api/ds/query'));
      assert.equal(last.data.queries[0].limit, 1000);
      assert.equal(await page.getAttribute('#lumo-T-limit', 'placeholder'), '1000');
      await section.screenshot({ path: join(outDir, 'trace-search-refused.png') });
    },
  ],
];

/** The same module.js in a Grafana that hands its settings page no validation hook (before 12.4). */
const checksWithoutHook = [
  [
    'configuration page without the validation hook is quiet until saved, then lists what is missing',
    async (page) => {
      const config = page.locator('#config');
      for (const text of [...REQUIRED, SAVE_FAILS]) {
        assert.equal(await config.getByText(text).count(), 0, `a new page shows no "${text}"`);
      }
      await config.getByRole('button', { name: 'Save & test' }).click();
      for (const text of REQUIRED) {
        await config.getByText(text).waitFor();
      }
      const alert = config.getByRole('alert').filter({ hasText: SAVE_FAILS });
      assert.match(await alert.textContent(), /Endpoint, Tenant, Client ID, Client secret/);
      assert.equal(await harness(page, 'saves'), 1);

      await page.fill('#lumo-endpoint', 'https://zemtra.example.com:443');
      await config.getByText('Endpoint is required').waitFor({ state: 'detached' });
      await page.fill('#lumo-tenant', 'acme');
      await page.fill('#lumo-client-id', 'grafana-reader');
      await page.fill('#lumo-client-secret', 's3cret');
      await config.getByText(SAVE_FAILS).waitFor({ state: 'detached' });
      const options = await harness(page, 'options');
      assert.deepEqual(options.jsonData, { endpoint: 'https://zemtra.example.com:443', tenant: 'acme' });
      assert.deepEqual(options.secureJsonData, { clientId: 'grafana-reader', clientSecret: 's3cret' });
    },
  ],
];

/** Opens the stand-in page and waits until module.js has started in it. */
async function openPage(context, url, pageErrors) {
  const page = await context.newPage();
  page.setDefaultTimeout(15_000);
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  await page.goto(url.href);
  await page.waitForFunction(() => window.__lumo && (window.__lumo.ready || window.__lumo.error), null, { timeout: 60_000 });
  const startError = await harness(page, 'error');
  if (startError) {
    throw new Error(`the plugin did not start: ${startError}`);
  }
  await page.locator('[data-testid="lumo-config-editor"]').waitFor();
  return page;
}

async function main() {
  mkdirSync(outDir, { recursive: true });
  const url = preparePage();
  const profile = mkdtempSync(join(tmpdir(), 'lumo-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    viewport: { width: 1024, height: 900 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    timeout: 60_000,
  });
  let passed = 0;
  let failed = 0;
  const run = async (page, list) => {
    for (const [name, check] of list) {
      try {
        await check(page);
        passed++;
        console.log(`ok - ${name}`);
      } catch (err) {
        failed++;
        console.log(`not ok - ${name}\n${err?.stack ?? err}`);
        await page.screenshot({ path: join(outDir, 'failure.png') }).catch(() => {});
      }
    }
  };
  try {
    const pageErrors = [];
    const page = await openPage(context, url, pageErrors);
    const react = await page.evaluate(() => window.__lumo.react);
    console.log(`browser: module.js in a page of React ${react}`);
    const expected = process.env.LUMO_EXPECT_REACT;
    if (expected && react !== expected) {
      throw new Error(`the page bundles React ${react}, not the package set's ${expected}`);
    }
    await run(page, checks);
    const withoutHook = new URL(url);
    withoutHook.searchParams.set('validationHook', 'absent');
    await run(await openPage(context, withoutHook, pageErrors), checksWithoutHook);
    if (pageErrors.length) {
      failed++;
      console.log(`not ok - the page raised errors:\n${pageErrors.join('\n')}`);
    }
  } finally {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  console.log(`browser: ${passed} passed, ${failed} failed`);
  return failed === 0 ? 0 : 1;
}

main()
  .then((code) => {
    clearTimeout(watchdog);
    process.exit(code);
  })
  .catch((err) => {
    console.error(err?.stack ?? err);
    process.exit(1);
  });
