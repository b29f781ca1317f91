import * as React from 'react';
import { useEffect, useState } from 'react';
import type { QueryEditorProps, SelectableValue } from '@grafana/data';
import {
  Alert,
  Button,
  InlineField,
  InlineFieldRow,
  Input,
  MultiSelect,
  RadioButtonGroup,
  Select,
  Stack,
} from '@grafana/ui';

import { getTemplateSrv } from '@grafana/runtime';

import type { LumoEditorSource } from '../editorApi';
import {
  API_PAGING_NOTICE,
  frameNotices,
  isLogsFrame,
  MAX_ACCUMULATED_LOG_ROWS,
  MORE_LOG_LINES_NOTICE,
  nextPageToken,
} from '../frames';
import { OFFERED_METRIC_KEYS, OFFERED_SIGNAL_KEYS, sameField } from '../dimensions';
import { labelValueNote } from '../templating';
import { intervalProblem, isSignal, isTraceId, labelKeysFor, normalizeQuery, signalOf, switchSignal } from '../query';
import {
  MAX_GROUP_BY,
  MAX_LIMIT,
  MAX_METRIC_FILTERS,
  MAX_SIGNAL_LABELS,
  METRIC_OPERATIONS,
  type LumoOptions,
  type LumoQuery,
  type Signal,
} from '../types';
import { CheatSheet } from './CheatSheet';
import { errorText, LabelFilters } from './LabelFilters';
import { LABEL_WIDTH, LimitField, SeverityField } from './fields';

export type LumoQueryEditorProps = QueryEditorProps<LumoEditorSource, LumoQuery, LumoOptions>;

const SIGNAL_OPTIONS: Array<SelectableValue<Signal>> = [
  { label: 'Metrics', value: 'metrics' },
  { label: 'Logs', value: 'logs' },
  { label: 'Traces', value: 'traces' },
];

const OPERATION_OPTIONS: Array<SelectableValue<string>> = METRIC_OPERATIONS.map((op) => ({ label: op, value: op }));

interface SectionProps {
  query: LumoQuery;
  datasource: LumoEditorSource;
  idPrefix: string;
  update: (patch: Partial<LumoQuery>) => void;
  run: () => void;
  /** Dashboard variables, offered next to the store's values. */
  variables: string[];
  valueNote: (value: string) => string | undefined;
}

/** The names of the dashboard's variables as they are written in a query ($name). */
function dashboardVariables(): string[] {
  try {
    const srv = getTemplateSrv() as ReturnType<typeof getTemplateSrv> | undefined;
    return (srv?.getVariables() ?? []).map((v) => `$${v.name}`);
  } catch {
    return [];
  }
}

function noteForValue(value: string): string | undefined {
  return labelValueNote(getTemplateSrv() as ReturnType<typeof getTemplateSrv> | undefined, value);
}

/**
 * Group-by choices: one spelling per field, leaving out fields already grouped under another
 * spelling; dimensions saved under another spelling stay listed so they show as chosen.
 */
function groupByOptions(chosen: string[], variables: string[]): Array<SelectableValue<string>> {
  const offered = OFFERED_METRIC_KEYS.filter((d) => !chosen.some((g) => g !== d && sameField(g, d)));
  const kept = chosen.filter((g) => !offered.includes(g) && !variables.includes(g));
  return [...variables, ...kept, ...offered].map((d) => ({ label: d, value: d }));
}

function MetricsSection({ query, datasource, idPrefix, update, run, variables, valueNote }: SectionProps) {
  const [names, setNames] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string>();

  const loadNames = () => {
    setLoading(true);
    setError(undefined);
    datasource
      .metricNames()
      .then(setNames)
      .catch((err: unknown) => setError(`Metric names could not be loaded: ${errorText(err)}`))
      .finally(() => setLoading(false));
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(loadNames, [datasource]);

  const metric = query.metric ?? '';
  const options = [...variables, ...names].map((n) => ({ label: n, value: n }));
  if (metric && !names.includes(metric) && !variables.includes(metric)) {
    options.unshift({ label: metric, value: metric });
  }
  const operation = query.operation ?? 'mean';
  const operationOptions = OPERATION_OPTIONS.some((o) => o.value === operation)
    ? OPERATION_OPTIONS
    : [...OPERATION_OPTIONS, { label: operation, value: operation }];
  const intervalMessage = intervalProblem(query.interval);
  const operationProblem = METRIC_OPERATIONS.includes(operation as never)
    ? undefined
    : `${operation} is not available for metrics; choose mean, sum, min or max`;

  return (
    <>
      <InlineFieldRow>
        <InlineField
          label="Metric"
          labelWidth={LABEL_WIDTH}
          tooltip="Metric names seen in the last hour; type to use another name."
          invalid={!!error || !metric}
          error={error ?? (!metric ? 'Choose a metric' : undefined)}
        >
          <Select<string>
            inputId={`${idPrefix}-metric`}
            width={40}
            placeholder="Choose a metric"
            allowCustomValue
            isLoading={loading}
            options={options}
            value={metric || null}
            onOpenMenu={() => {
              if (error) {
                loadNames();
              }
            }}
            onChange={(selected) => {
              update({ metric: selected?.value ?? '' });
              run();
            }}
            noOptionsMessage="No metrics seen in the last hour"
          />
        </InlineField>
        <InlineField
          label="Operation"
          labelWidth={12}
          tooltip="How the points of each series are combined per time bucket."
          invalid={!!operationProblem}
          error={operationProblem}
        >
          <Select<string>
            inputId={`${idPrefix}-operation`}
            width={14}
            options={operationOptions}
            value={operation}
            onChange={(selected) => {
              update({ operation: (selected?.value ?? 'mean') as LumoQuery['operation'] });
              run();
            }}
          />
        </InlineField>
      </InlineFieldRow>
      <InlineField label="Label filters" labelWidth={LABEL_WIDTH} tooltip="Only points whose label equals the value.">
        <LabelFilters
          idPrefix={idPrefix}
          labels={query.labels}
          keys={labelKeysFor('metrics')}
          offered={OFFERED_METRIC_KEYS}
          max={MAX_METRIC_FILTERS}
          loadValues={metric && !metric.includes('$') ? (label) => datasource.labelValues(metric, label) : undefined}
          variables={variables}
          valueNote={valueNote}
          onChange={(labels) => update({ labels })}
        />
      </InlineField>
      <InlineField
        label="Group by"
        labelWidth={LABEL_WIDTH}
        tooltip="One series per distinct value of these dimensions; without any, one series per stored series. A multi-value variable groups by each of its values."
      >
        <MultiSelect<string>
          inputId={`${idPrefix}-group-by`}
          width={60}
          placeholder="stored series"
          allowCustomValue
          options={groupByOptions(query.groupBy ?? [], variables)}
          value={query.groupBy ?? []}
          isOptionDisabled={() => (query.groupBy?.length ?? 0) >= MAX_GROUP_BY}
          onChange={(selected: Array<SelectableValue<string>>) => {
            update({ groupBy: selected.map((s) => s.value).filter((v): v is string => !!v) });
            run();
          }}
        />
      </InlineField>
      <InlineFieldRow>
        <InlineField
          label="Legend"
          labelWidth={LABEL_WIDTH}
          tooltip="The series name. {{label}} stands for the value of a label, such as {{resource.host.name}}; {{__name__}} for the metric. Empty: the metric and the labels that tell its series apart."
        >
          <Input
            id={`${idPrefix}-legend`}
            width={40}
            value={query.legendFormat ?? ''}
            placeholder="Auto"
            onChange={(e) => update({ legendFormat: e.currentTarget.value })}
            onBlur={run}
          />
        </InlineField>
        <InlineField
          label="Min interval"
          labelWidth={14}
          tooltip="The smallest time bucket, such as 30s, 5m or 1h: a bucket is never shorter, whatever the panel's width. Empty: as the panel decides."
          invalid={!!intervalMessage}
          error={intervalMessage}
        >
          <Input
            id={`${idPrefix}-interval`}
            width={12}
            value={query.interval ?? ''}
            placeholder="auto"
            onChange={(e) => update({ interval: e.currentTarget.value })}
            onBlur={run}
          />
        </InlineField>
      </InlineFieldRow>
    </>
  );
}

function SearchField({ id, label, tooltip, query, update, run }: SectionProps & { id: string; label: string; tooltip: string }) {
  return (
    <InlineField label={label} labelWidth={LABEL_WIDTH} tooltip={tooltip} grow>
      <Input
        id={id}
        value={query.search ?? ''}
        placeholder="words to match"
        onChange={(e) => update({ search: e.currentTarget.value })}
        onBlur={run}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            run();
          }
        }}
      />
    </InlineField>
  );
}

interface LogsSectionProps extends SectionProps {
  shownFrame?: { length: number; token?: number[] };
  onLoadMore?: () => void;
}

function LogsSection(props: LogsSectionProps) {
  const { query, idPrefix, update, run, shownFrame, onLoadMore, variables, valueNote } = props;
  const volume = query.operation === 'count';
  return (
    <>
      <InlineField label="Show" labelWidth={LABEL_WIDTH}>
        <RadioButtonGroup<string>
          options={[
            { label: 'Log lines', value: 'lines' },
            { label: 'Log volume (count)', value: 'count' },
          ]}
          value={volume ? 'count' : 'lines'}
          onChange={(mode) => {
            update({ operation: mode === 'count' ? 'count' : undefined });
            run();
          }}
        />
      </InlineField>
      <SearchField
        {...props}
        id={`${idPrefix}-search`}
        label="Search"
        tooltip="Full-text search in the log body."
      />
      <SeverityField
        id={`${idPrefix}-severity`}
        tooltip="Only records at this severity number or above."
        value={query.severity}
        onChange={(severity) => {
          update({ severity });
          run();
        }}
      />
      <InlineField label="Label filters" labelWidth={LABEL_WIDTH} tooltip="Only the indexed resource labels can filter logs.">
        <LabelFilters
          idPrefix={idPrefix}
          labels={query.labels}
          keys={labelKeysFor('logs')}
          offered={OFFERED_SIGNAL_KEYS}
          max={MAX_SIGNAL_LABELS}
          variables={variables}
          valueNote={valueNote}
          onChange={(labels) => update({ labels })}
        />
      </InlineField>
      {!volume && (
        <LimitField
          id={`${idPrefix}-limit`}
          label="Limit"
          tooltip={`Log lines per page, newest first (1 to ${MAX_LIMIT}).`}
          value={query.limit}
          onChange={(limit) => update({ limit })}
          onBlur={run}
        />
      )}
      {!volume && shownFrame && (
        <Stack alignItems="center">
          <span>{shownFrame.length} log lines shown</span>
          {shownFrame.token && shownFrame.length < MAX_ACCUMULATED_LOG_ROWS && onLoadMore && (
            <Button size="sm" variant="secondary" icon="angle-down" onClick={onLoadMore}>
              Load more
            </Button>
          )}
          {shownFrame.token && shownFrame.length >= MAX_ACCUMULATED_LOG_ROWS && (
            <span>More lines exist; narrow the search or the time range to see them.</span>
          )}
        </Stack>
      )}
    </>
  );
}

function TracesSection(props: SectionProps) {
  const { query, idPrefix, update, run, variables, valueNote } = props;
  const [byId, setById] = useState<boolean>(() => !!query.traceId);
  useEffect(() => {
    if (query.traceId) {
      setById(true);
    }
  }, [query.traceId]);
  const traceId = query.traceId ?? '';
  const idProblem = byId && traceId !== '' && !isTraceId(traceId) ? 'A trace ID is 32 hexadecimal digits' : undefined;
  return (
    <>
      <InlineField label="Find" labelWidth={LABEL_WIDTH}>
        <RadioButtonGroup<string>
          options={[
            { label: 'By trace ID', value: 'id' },
            { label: 'Search traces', value: 'search' },
          ]}
          value={byId ? 'id' : 'search'}
          onChange={(mode) => {
            setById(mode === 'id');
            if (mode === 'id') {
              update({ search: undefined, labels: undefined, severity: undefined });
            } else {
              update({ traceId: undefined });
            }
          }}
        />
      </InlineField>
      {byId ? (
        <>
          <InlineField
            label="Trace ID"
            labelWidth={LABEL_WIDTH}
            invalid={!!idProblem}
            error={idProblem}
            tooltip="Shows the whole trace; a trace with more spans than the limit is not shown in part."
          >
            <Input
              id={`${idPrefix}-trace-id`}
              width={44}
              value={traceId}
              placeholder="32 hexadecimal digits"
              onChange={(e) => update({ traceId: e.currentTarget.value.trim() })}
              onBlur={run}
            />
          </InlineField>
          <LimitField
            id={`${idPrefix}-limit`}
            label="Span limit"
            tooltip={`The most spans the trace may have (1 to ${MAX_LIMIT}).`}
            value={query.limit}
            onChange={(limit) => update({ limit })}
            onBlur={run}
          />
        </>
      ) : (
        <>
          <SearchField {...props} id={`${idPrefix}-search`} label="Span name" tooltip="Full-text search in span names." />
          <InlineField label="Label filters" labelWidth={LABEL_WIDTH} tooltip="Only the indexed resource labels can filter spans.">
            <LabelFilters
              idPrefix={idPrefix}
              labels={query.labels}
              keys={labelKeysFor('traces')}
              offered={OFFERED_SIGNAL_KEYS}
              max={MAX_SIGNAL_LABELS}
              variables={variables}
              valueNote={valueNote}
              onChange={(labels) => update({ labels })}
            />
          </InlineField>
          <SeverityField
            id={`${idPrefix}-severity`}
            tooltip="Only traces with a log record at this severity number or above in the time range."
            value={query.severity}
            onChange={(severity) => {
              update({ severity });
              run();
            }}
          />
          <LimitField
            id={`${idPrefix}-limit`}
            label="Limit"
            tooltip={`The most traces to list (1 to ${MAX_LIMIT}); empty asks for ${MAX_LIMIT}.`}
            value={query.limit}
            placeholder={MAX_LIMIT}
            onChange={(limit) => update({ limit })}
            onBlur={run}
          />
        </>
      )}
    </>
  );
}

const NOTICE_SEVERITY = { info: 'info', warning: 'warning', error: 'error' } as const;

export interface LumoQueryEditorOwnProps {
  /** The signals this editor offers; the annotation editor offers logs and traces only. */
  signals?: Signal[];
}

export function QueryEditor({
  query,
  datasource,
  onChange,
  onRunQuery,
  data,
  signals,
}: LumoQueryEditorProps & LumoQueryEditorOwnProps) {
  const [helpOpen, setHelpOpen] = useState(false);
  const signal = signalOf(query);
  const idPrefix = `lumo-${query.refId ?? 'A'}`;
  const update = (patch: Partial<LumoQuery>) => onChange(normalizeQuery({ ...query, ...patch }));

  const logsFrame = data?.series?.find((f) => f.refId === query.refId && isLogsFrame(f));
  const shownFrame = logsFrame ? { length: logsFrame.length, token: nextPageToken(logsFrame) } : undefined;
  // The paging notice is what the load-more control below already offers.
  const notices = frameNotices(data?.series, query.refId).filter(
    (n) => signal !== 'logs' || (n.text !== API_PAGING_NOTICE && n.text !== MORE_LOG_LINES_NOTICE)
  );

  const section: SectionProps = {
    query,
    datasource,
    idPrefix,
    update,
    run: onRunQuery,
    variables: dashboardVariables(),
    valueNote: noteForValue,
  };
  const signalOptions = SIGNAL_OPTIONS.filter((o) => !signals || signals.includes(o.value as Signal));
  return (
    <div data-testid="lumo-query-editor">
      <Stack alignItems="center" justifyContent="space-between">
        <InlineField label="Signal" labelWidth={LABEL_WIDTH}>
          <RadioButtonGroup<string>
            options={signalOptions as Array<SelectableValue<string>>}
            value={isSignal(signal) ? signal : undefined}
            onChange={(next) => {
              if (isSignal(next)) {
                onChange(switchSignal(query, next));
                onRunQuery();
              }
            }}
          />
        </InlineField>
        <Button
          size="sm"
          variant="secondary"
          fill="text"
          icon={helpOpen ? 'angle-up' : 'question-circle'}
          onClick={() => setHelpOpen(!helpOpen)}
        >
          Cheat sheet
        </Button>
      </Stack>
      {helpOpen && (
        <CheatSheet
          onClickExample={(example) => {
            onChange(normalizeQuery({ ...example, refId: query.refId }));
            onRunQuery();
          }}
        />
      )}
      {!isSignal(signal) && (
        <Alert severity="warning" title={`Unknown signal "${signal}"`}>
          Choose metrics, logs or traces.
        </Alert>
      )}
      {signal === 'metrics' && <MetricsSection {...section} />}
      {signal === 'logs' && (
        <LogsSection
          {...section}
          shownFrame={shownFrame}
          onLoadMore={
            shownFrame?.token
              ? () => {
                  datasource.loadMore(query, shownFrame.token as number[]);
                  onRunQuery();
                }
              : undefined
          }
        />
      )}
      {signal === 'traces' && <TracesSection {...section} />}
      {notices.map((notice, i) => (
        <Alert key={i} severity={NOTICE_SEVERITY[notice.severity] ?? 'info'} title={notice.text} />
      ))}
    </div>
  );
}
