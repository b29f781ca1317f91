import * as React from 'react';
import { useEffect, useState } from 'react';
import type { QueryEditorProps, SelectableValue } from '@grafana/data';
import { InlineField, InlineFieldRow, RadioButtonGroup, Select } from '@grafana/ui';

import type { LumoEditorSource } from '../editorApi';
import type { LumoOptions, LumoQuery } from '../types';
import { labelKeysOf, normalizeVariableQuery, variableDefinition, type LumoVariableQuery, type VariableKind } from '../variables';
import { errorText } from './LabelFilters';
import { LABEL_WIDTH } from './fields';

export type VariableQueryEditorProps = QueryEditorProps<LumoEditorSource, LumoQuery, LumoOptions, LumoVariableQuery>;

const KIND_OPTIONS: Array<SelectableValue<VariableKind>> = [
  { label: 'Metric names', value: 'metricNames', description: 'Metrics seen in the last hour' },
  { label: 'Label values', value: 'labelValues', description: 'Values of one label of one metric seen in the last hour' },
  { label: 'Label keys', value: 'labelKeys', description: 'The labels a signal can filter and group on' },
];

const SIGNAL_OPTIONS: Array<SelectableValue<string>> = [
  { label: 'Metrics', value: 'metrics' },
  { label: 'Logs and traces', value: 'logs' },
];

function options(values: string[], current: string | undefined): Array<SelectableValue<string>> {
  const list = values.map((v) => ({ label: v, value: v }));
  return current && !values.includes(current) ? [{ label: current, value: current }, ...list] : list;
}

/** The editor of a query variable: what to list, and for label values which metric and label. */
export function VariableQueryEditor({ query: raw, datasource, onChange }: VariableQueryEditorProps) {
  const query = normalizeVariableQuery(raw);
  const [metrics, setMetrics] = useState<string[]>([]);
  const [error, setError] = useState<string>();
  const update = (patch: Partial<LumoVariableQuery>) => {
    const next = { ...query, ...patch };
    next.query = variableDefinition(next);
    onChange(next);
  };

  useEffect(() => {
    if (query.kind !== 'labelValues') {
      return;
    }
    datasource
      .metricNames()
      .then((names) => {
        setMetrics(names);
        setError(undefined);
      })
      .catch((err: unknown) => setError(`Metric names could not be loaded: ${errorText(err)}`));
  }, [datasource, query.kind]);

  return (
    <div data-testid="lumo-variable-editor">
      <InlineField label="List" labelWidth={LABEL_WIDTH}>
        <RadioButtonGroup<VariableKind>
          options={KIND_OPTIONS}
          value={query.kind}
          onChange={(kind) => update({ kind })}
        />
      </InlineField>
      {query.kind === 'labelValues' && (
        <InlineFieldRow>
          <InlineField
            label="Metric"
            labelWidth={LABEL_WIDTH}
            tooltip="Another variable may be used, such as $metric."
            invalid={!!error || !query.metric}
            error={error ?? (!query.metric ? 'Choose a metric' : undefined)}
          >
            <Select<string>
              inputId="lumo-variable-metric"
              width={40}
              allowCustomValue
              placeholder="Choose a metric"
              options={options(metrics, query.metric)}
              value={query.metric || null}
              onChange={(selected) => update({ metric: selected?.value ?? '' })}
            />
          </InlineField>
          <InlineField label="Label" labelWidth={10} invalid={!query.label} error={!query.label ? 'Choose a label' : undefined}>
            <Select<string>
              inputId="lumo-variable-label"
              width={30}
              placeholder="Choose a label"
              options={options(labelKeysOf('metrics'), query.label)}
              value={query.label || null}
              onChange={(selected) => update({ label: selected?.value ?? '' })}
            />
          </InlineField>
        </InlineFieldRow>
      )}
      {query.kind === 'labelKeys' && (
        <InlineField label="Keys of" labelWidth={LABEL_WIDTH} tooltip="For a group-by or filter-key variable.">
          <RadioButtonGroup<string>
            options={SIGNAL_OPTIONS}
            value={query.signal === 'logs' || query.signal === 'traces' ? 'logs' : 'metrics'}
            onChange={(signal) => update({ signal })}
          />
        </InlineField>
      )}
      <div style={{ marginTop: 8 }}>
        <code data-testid="lumo-variable-definition">{query.query}</code>
      </div>
    </div>
  );
}
