import * as GrafanaUI from '@grafana/ui';
import * as React from 'react';

import { harness, type Harness } from './harness.ts';
import { panelRequest, runQuery, sentQueries, type DataSourceLike } from './panelQueries.ts';

/** Grafana's ad-hoc filter bar reduced to one key = value pair, fed by the data source. */
export function AdHocFilters({ ds }: { ds: DataSourceLike }) {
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

