import * as GrafanaUI from '@grafana/ui';
import * as React from 'react';

import { LOG_LINES } from './backend.ts';
import { harness, type AnyProps } from './harness.ts';
import { sentQueries, type DataSourceLike } from './panelQueries.ts';

/** Log context as Grafana's log view asks for it: lines before and after one row. */
export function LogContext({ ds }: { ds: DataSourceLike }) {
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

