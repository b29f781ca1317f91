import {
  dateTime,
  LoadingState,
  LogRowContextQueryDirection,
  SupplementaryQueryType,
  type CoreApp,
  type DateTime,
  type DataFrame,
  type DataQueryError,
  type DataQueryRequest,
  type DataQueryResponse,
  type DataSourceGetTagKeysOptions,
  type DataSourceGetTagValuesOptions,
  type DataSourceInstanceSettings,
  type DataSourceWithLogsContextSupport,
  type DataSourceWithQueryModificationSupport,
  type DataSourceWithSupplementaryQueriesSupport,
  type DataSourceWithToggleableQueryFiltersSupport,
  type AdHocVariableFilter,
  type LogRowContextOptions,
  type LogRowModel,
  type MetricFindValue,
  type QueryFilterOptions,
  type QueryFixAction,
  type ScopedVars,
  type SupplementaryQueryOptions,
  type ToggleFilterAction,
} from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv, type TemplateSrv } from '@grafana/runtime';
import { combineLatest, lastValueFrom, map, of, type Observable } from 'rxjs';

import { annotationSupport } from './annotations';
import { AnnotationQueryEditor } from './components/AnnotationQueryEditor';
import { OFFERED_METRIC_KEYS } from './dimensions';
import type { LumoEditorSource } from './editorApi';
import {
  addTraceLinks,
  decodeJsonFields,
  isLogsFrame,
  LogPager,
  markLogLines,
  rewordPagingNotice,
  type ListingRange,
} from './frames';
import { contextQuery, logRowContext } from './logContext';
import { LookupCache } from './lookupCache';
import { displayMetricSeries } from './metricFrames';
import { describeQuery, intervalProblem, parseInterval, sanitizeQuery, signalOf } from './query';
import { applyFilterAction, hasFilter } from './queryFilters';
import { expandText, resolveQuery } from './templating';
import { rewordTraceRefusal, showTraceSearchTable } from './traceTable';
import type { LumoOptions, LumoQuery } from './types';
import { LumoVariableSupport } from './variableSupport';
import { labelKeysOf, normalizeVariableQuery, toMetricFindValues, type LumoVariableQuery } from './variables';

/** Explore keeps supplementary results apart by this reference id prefix. */
export const LOG_VOLUME_REF_PREFIX = 'log-volume-';

/** Metrics whose label values a dashboard's ad-hoc filter offers at most; each is one look-up. */
const MAX_TAG_VALUE_METRICS = 5;

function isLogListing(query: LumoQuery): boolean {
  return signalOf(query) === 'logs' && query.operation !== 'count';
}

/** The template service, or one that changes nothing where Grafana has not set one up. */
function templates(): TemplateSrv {
  const srv = getTemplateSrv() as TemplateSrv | undefined;
  return (
    srv ?? {
      getVariables: () => [],
      replace: (text?: string) => text ?? '',
      containsTemplate: () => false,
      updateTimeRange: () => {},
    }
  );
}

export class LumoDataSource
  extends DataSourceWithBackend<LumoQuery, LumoOptions>
  implements
    DataSourceWithSupplementaryQueriesSupport<LumoQuery>,
    DataSourceWithLogsContextSupport<LumoQuery>,
    DataSourceWithQueryModificationSupport<LumoQuery>,
    DataSourceWithToggleableQueryFiltersSupport<LumoQuery>,
    LumoEditorSource
{
  readonly pager = new LogPager();
  private readonly lookups = new LookupCache<string[]>();
  private contextRequests = 0;

  constructor(instanceSettings: DataSourceInstanceSettings<LumoOptions>) {
    super(instanceSettings);
    this.variables = new LumoVariableSupport(this);
    this.annotations = { ...annotationSupport, QueryEditor: AnnotationQueryEditor };
  }

  getDefaultQuery(_app: CoreApp): Partial<LumoQuery> {
    return { signal: 'metrics', operation: 'mean' };
  }

  filterQuery(query: LumoQuery): boolean {
    return !query.hide;
  }

  getQueryDisplayText(query: LumoQuery): string {
    return describeQuery(query);
  }

  /** Dashboard variables in every free-text value of a target, and the dashboard's ad-hoc filters. */
  applyTemplateVariables(query: LumoQuery, scopedVars: ScopedVars, filters?: AdHocVariableFilter[]): LumoQuery {
    return resolveQuery(templates(), query, scopedVars, filters ?? []).query;
  }

  /** Asks for the page after the one shown when this listing runs next (the editor's "load more"). */
  loadMore(query: LumoQuery, token: number[]): void {
    this.pager.requestNextPage(query, token);
  }

  query(request: DataQueryRequest<LumoQuery>): Observable<DataQueryResponse> {
    const refused: DataQueryError[] = [];
    const resolved = new Map<string, LumoQuery>();
    const listings = new Map<string, { sent: LumoQuery; resolved: LumoQuery; range: ListingRange }>();
    const panel: ListingRange = {
      fromMs: request.range.from.valueOf(),
      toMs: request.range.to.valueOf(),
      chosen: chosenRange(request),
    };
    // Targets that must be read over another range (a next log page) or with a larger minimum
    // interval go in requests of their own: both are request-wide in Grafana's protocol.
    const groups = new Map<string, { range: ListingRange; intervalMs: number; interval: string; targets: LumoQuery[] }>();
    for (const original of request.targets) {
      let target = original;
      // Keys of a dashboard's group-by variable group every metric target.
      if (request.groupByKeys?.length && signalOf(target) === 'metrics') {
        target = { ...target, groupBy: [...(target.groupBy ?? []), ...request.groupByKeys] };
      }
      const resolution = resolveQuery(templates(), target, request.scopedVars, request.filters ?? []);
      if (resolution.error !== undefined) {
        refused.push({ refId: target.refId, message: resolution.error });
        continue;
      }
      let send = target;
      let range = panel;
      let intervalMs = request.intervalMs;
      let interval = request.interval;
      if (isLogListing(target)) {
        const prepared = this.pager.prepare(target, resolution.query, panel.chosen);
        send = prepared.target;
        range = prepared.range ?? panel;
        listings.set(target.refId, { sent: send, resolved: resolution.query, range });
      } else if (signalOf(target) === 'metrics' && resolution.query.interval?.trim()) {
        const minimum = parseInterval(resolution.query.interval);
        if (minimum === undefined) {
          refused.push({ refId: target.refId, message: intervalProblem(resolution.query.interval) ?? 'Invalid minimum interval' });
          continue;
        }
        if (minimum > (intervalMs ?? 0)) {
          intervalMs = minimum;
          interval = resolution.query.interval.trim();
        }
      }
      resolved.set(target.refId, resolution.query);
      const key = JSON.stringify([range.fromMs, range.toMs, intervalMs]);
      const group = groups.get(key) ?? { range, intervalMs, interval, targets: [] };
      group.targets.push(send);
      groups.set(key, group);
    }
    if (groups.size === 0) {
      return of({ data: [], errors: refused, error: refused[0], state: LoadingState.Error });
    }
    const runs = [...groups.values()].map((group) => {
      const range =
        group.range === panel
          ? request.range
          : { from: dateTime(group.range.fromMs), to: dateTime(group.range.toMs), raw: { from: dateTime(group.range.fromMs), to: dateTime(group.range.toMs) } };
      return super.query({ ...request, targets: group.targets, range, intervalMs: group.intervalMs, interval: group.interval });
    });
    const order = request.targets.map((t) => t.refId);
    const answers = runs.length === 1 ? runs[0] : combineLatest(runs).pipe(map((all) => mergeResponses(all, order)));
    return answers.pipe(
      map((response) => {
        const data = (response.data ?? []).map((frame: DataFrame) => {
          let shown = markLogLines(addTraceLinks(decodeJsonFields(frame), this.uid, this.name));
          const listing = listings.get(frame.refId ?? '');
          if (listing && isLogsFrame(shown)) {
            shown = this.pager.absorb(listing.sent, listing.resolved, listing.range, rewordPagingNotice(shown));
          }
          return showTraceSearchTable(shown);
        });
        const out: DataQueryResponse = { ...response, data: this.displayMetrics(data, resolved) };
        const reworded = (e: DataQueryError) => rewordTraceRefusal(e, resolved.get(e.refId ?? '')?.limit);
        if (response.errors) {
          out.errors = response.errors.map(reworded);
        }
        if (response.error) {
          out.error = reworded(response.error);
        }
        if (refused.length > 0) {
          out.errors = [...(out.errors ?? []), ...refused];
          out.error = out.error ?? refused[0];
        }
        return out;
      })
    );
  }

  private displayMetrics(frames: DataFrame[], resolved: Map<string, LumoQuery>): DataFrame[] {
    const out = frames.slice();
    for (const [refId, target] of resolved) {
      if (signalOf(target) !== 'metrics') {
        continue;
      }
      const indexes = out.map((f, i) => (f.refId === refId ? i : -1)).filter((i) => i >= 0);
      const shown = displayMetricSeries(indexes.map((i) => out[i]), target.groupBy ?? [], target.legendFormat);
      indexes.forEach((frameIndex, i) => (out[frameIndex] = shown[i]));
    }
    return out;
  }

  /** Metric names seen in the last hour, for the metric picker. */
  async metricNames(): Promise<string[]> {
    return this.lookups.get('metrics', async () => stringList(await this.getResource('metrics')));
  }

  /** Values of one label of one metric seen in the last hour, for the filter value picker. */
  async labelValues(metric: string, label: string): Promise<string[]> {
    return this.lookups.get(JSON.stringify(['labels', metric, label]), async () =>
      stringList(await this.getResource('labels', { metric, label }))
    );
  }

  /** The values of a query variable. A metric given by a multi-value variable asks each metric. */
  async variableValues(raw: LumoVariableQuery | string, scopedVars: ScopedVars = {}): Promise<string[]> {
    const query = normalizeVariableQuery(raw);
    switch (query.kind) {
      case 'labelKeys':
        return labelKeysOf(query.signal);
      case 'labelValues': {
        const label = templates().replace(query.label ?? '', scopedVars);
        const metrics = expandMetric(query.metric ?? '', scopedVars);
        if (!label || metrics.length === 0) {
          return [];
        }
        const lists = await Promise.all(metrics.map((metric) => this.labelValues(metric, label)));
        return [...new Set(lists.flat())];
      }
      default:
        return this.metricNames();
    }
  }

  async metricFindQuery(query: LumoVariableQuery | string): Promise<MetricFindValue[]> {
    return toMetricFindValues(await this.variableValues(query));
  }

  /** Ad-hoc filter keys: what the panel's signals can filter on, one spelling per field. */
  async getTagKeys(options?: DataSourceGetTagKeysOptions<LumoQuery>): Promise<MetricFindValue[]> {
    const signals = new Set((options?.queries ?? []).map((q) => signalOf(q)));
    const onlySignals = signals.size > 0 && !signals.has('metrics');
    return toMetricFindValues(labelKeysOf(onlySignals ? 'logs' : 'metrics'));
  }

  async getGroupByKeys(): Promise<MetricFindValue[]> {
    return toMetricFindValues([...OFFERED_METRIC_KEYS]);
  }

  /** Ad-hoc filter values: the key's values for the metrics the panel (or dashboard) shows. */
  async getTagValues(options: DataSourceGetTagValuesOptions<LumoQuery>): Promise<MetricFindValue[]> {
    const metrics: string[] = [];
    for (const q of options.queries ?? []) {
      if (signalOf(q) === 'metrics' && typeof q.metric === 'string' && q.metric !== '') {
        for (const metric of expandMetric(q.metric, {})) {
          if (!metrics.includes(metric)) {
            metrics.push(metric);
          }
        }
      }
    }
    const answers = await Promise.allSettled(
      metrics.slice(0, MAX_TAG_VALUE_METRICS).map((metric) => this.labelValues(metric, options.key))
    );
    const failed = answers.find((a): a is PromiseRejectedResult => a.status === 'rejected');
    if (failed && answers.every((a) => a.status === 'rejected')) {
      throw failed.reason;
    }
    const values = answers.flatMap((a) => (a.status === 'fulfilled' ? a.value : []));
    return toMetricFindValues([...new Set(values)]);
  }

  // Log context: the lines around a log row from the same indexed source.

  showContextToggle(): boolean {
    return true;
  }

  async getLogRowContext(
    row: LogRowModel,
    options?: LogRowContextOptions,
    _query?: LumoQuery
  ): Promise<DataQueryResponse> {
    const direction = options?.direction ?? LogRowContextQueryDirection.Backward;
    const frame = await logRowContext(row, direction, options?.limit, (query, fromMs, toMs) =>
      this.readLogPage(query, fromMs, toMs)
    );
    return { data: frame ? [frame] : [] };
  }

  async getLogRowContextQuery(row: LogRowModel, options?: LogRowContextOptions): Promise<LumoQuery> {
    return contextQuery(row, options?.limit);
  }

  /** One page of a log listing over a range of milliseconds, outside any panel's request. */
  private async readLogPage(query: LumoQuery, fromMs: number, toMs: number): Promise<DataFrame | undefined> {
    const from = dateTime(fromMs);
    const to = dateTime(toMs);
    const request: DataQueryRequest<LumoQuery> = {
      requestId: `lumo-log-context-${++this.contextRequests}`,
      interval: '1s',
      intervalMs: 1000,
      range: { from, to, raw: { from, to } },
      scopedVars: {},
      targets: [query],
      timezone: 'utc',
      app: 'explore',
      startTime: Date.now(),
    };
    const response = await lastValueFrom(super.query(request));
    const error = response.errors?.[0] ?? response.error;
    if (error) {
      throw new Error(error.message ?? 'The log context could not be read');
    }
    const frame = (response.data ?? []).map((f: DataFrame) => markLogLines(decodeJsonFields(f))).find(isLogsFrame);
    return frame;
  }

  // Filter for and filter out from the log details.

  modifyQuery(query: LumoQuery, action: QueryFixAction): LumoQuery {
    const kind = action.type === 'ADD_FILTER' ? 'FILTER_FOR' : action.type === 'ADD_FILTER_OUT' ? 'FILTER_OUT' : undefined;
    return kind ? applyFilterAction(query, kind, action.options?.key, action.options?.value, false) : query;
  }

  getSupportedQueryModifications(): string[] {
    return ['ADD_FILTER', 'ADD_FILTER_OUT'];
  }

  toggleQueryFilter(query: LumoQuery, filter: ToggleFilterAction): LumoQuery {
    return applyFilterAction(query, filter.type, filter.options?.key, filter.options?.value, true);
  }

  queryHasFilter(query: LumoQuery, filter: QueryFilterOptions): boolean {
    // Exclusions cannot be expressed, so no "filter out" is ever active.
    return filter.type !== 'FILTER_OUT' && hasFilter(query, filter.key, filter.value);
  }

  getSupportedSupplementaryQueryTypes(): SupplementaryQueryType[] {
    return [SupplementaryQueryType.LogsVolume];
  }

  /** The log volume of a log listing: the same filters counted per time bucket by the store. */
  getSupplementaryQuery(options: SupplementaryQueryOptions, query: LumoQuery): LumoQuery | undefined {
    if (options.type !== SupplementaryQueryType.LogsVolume || !isLogListing(query) || query.hide) {
      return undefined;
    }
    const clean = sanitizeQuery(query);
    const volume: LumoQuery = {
      refId: `${LOG_VOLUME_REF_PREFIX}${query.refId}`,
      signal: 'logs',
      operation: 'count',
    };
    if (clean.datasource) {
      volume.datasource = clean.datasource;
    }
    if (clean.search !== undefined) {
      volume.search = clean.search;
    }
    if (clean.severity !== undefined) {
      volume.severity = clean.severity;
    }
    if (clean.labels && Object.keys(clean.labels).length > 0) {
      volume.labels = clean.labels;
    }
    return volume;
  }

  getSupplementaryRequest(
    type: SupplementaryQueryType,
    request: DataQueryRequest<LumoQuery>
  ): DataQueryRequest<LumoQuery> | undefined {
    if (type !== SupplementaryQueryType.LogsVolume) {
      return undefined;
    }
    const targets = request.targets
      .map((target) => this.getSupplementaryQuery({ type }, target))
      .filter((target): target is LumoQuery => target !== undefined);
    return targets.length ? { ...request, targets } : undefined;
  }
}

/** The metrics a metric name with variables stands for (several for a multi-value variable). */
function expandMetric(metric: string, scopedVars: ScopedVars): string[] {
  return [...new Set(expandText(templates(), metric, scopedVars).filter((v) => v !== ''))];
}

/** The resource routes answer a JSON array of strings; anything else is a fault worth showing. */
function stringList(body: unknown): string[] {
  if (!Array.isArray(body) || !body.every((v) => typeof v === 'string')) {
    throw new Error('The data source answered with something other than a list of names');
  }
  return body;
}

/** The panel's range as the user chose it: relative texts stay texts, instants become numbers. */
function chosenRange(request: DataQueryRequest<LumoQuery>): string {
  const raw = request.range.raw;
  const side = (v: DateTime | string | undefined, fallback: number) =>
    typeof v === 'string' ? v : v === undefined || v === null ? fallback : v.valueOf();
  return JSON.stringify([side(raw?.from, request.range.from.valueOf()), side(raw?.to, request.range.to.valueOf())]);
}

/** One answer out of the answers of several requests, frames in the order of the targets. */
function mergeResponses(responses: DataQueryResponse[], order: string[]): DataQueryResponse {
  const rank = (frame: DataFrame) => {
    const i = order.indexOf(frame.refId ?? '');
    return i < 0 ? order.length : i;
  };
  const data = responses
    .flatMap((r) => r.data ?? [])
    .map((frame: DataFrame, i) => ({ frame, i }))
    .sort((a, b) => rank(a.frame) - rank(b.frame) || a.i - b.i)
    .map(({ frame }) => frame);
  const errors = responses.flatMap((r) => r.errors ?? (r.error ? [r.error] : []));
  const out: DataQueryResponse = { data, state: errors.length > 0 ? LoadingState.Error : LoadingState.Done };
  if (errors.length > 0) {
    out.errors = errors;
    out.error = errors[0];
  }
  return out;
}
