/** Grafana's own display pieces, reduced to what the pages need: sections, errors, a legend, a table. */
import * as GrafanaData from '@grafana/data';
import * as GrafanaUI from '@grafana/ui';
import * as React from 'react';

import { harness, type AnyProps } from './harness.ts';

export function Section({ id, title, json, children }: { id: string; title: string; json?: unknown; children: React.ReactNode }) {
  const theme = GrafanaUI.useTheme2();
  return (
    <section id={id} style={{ padding: 16, marginBottom: 16, background: theme.colors.background.primary, minWidth: 980, width: 'fit-content' }}>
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

/** Query errors as Grafana shows them under a query row: one alert per error. */
export function QueryErrors({ errors, testId }: { errors: Array<{ message?: string }>; testId: string }) {
  return (
    <div data-testid={testId}>
      {errors.map((e, i) => (
        <GrafanaUI.Alert key={i} severity="error" title={e.message ?? ''} />
      ))}
    </div>
  );
}

export function responseErrors(rsp: AnyProps): Array<{ message?: string }> {
  const errors = (rsp.errors as Array<{ message?: string }> | undefined) ?? [];
  const error = rsp.error as { message?: string } | undefined;
  return errors.length ? errors : error ? [error] : [];
}

/** A time series panel's legend: the name Grafana gives each series, with the series' colour. */
export function Legend({ frames }: { frames: GrafanaData.DataFrame[] }) {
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
export function TableView({ frame }: { frame: GrafanaData.DataFrame }) {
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

