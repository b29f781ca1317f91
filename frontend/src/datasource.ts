import {
  SupplementaryQueryType,
  type CoreApp,
  type DataQueryRequest,
  type DataQueryResponse,
  type DataSourceInstanceSettings,
  type DataSourceWithSupplementaryQueriesSupport,
  type ScopedVars,
  type SupplementaryQueryOptions,
} from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv } from '@grafana/runtime';
import { map, type Observable } from 'rxjs';

import { addTraceLinks, decodeJsonFields, isLogsFrame, LogPager, markLogLines } from './frames';
import { describeQuery, sanitizeQuery, signalOf } from './query';
import type { LumoOptions, LumoQuery } from './types';

/** Explore keeps supplementary results apart by this reference id prefix. */
export const LOG_VOLUME_REF_PREFIX = 'log-volume-';

function isLogListing(query: LumoQuery): boolean {
  return signalOf(query) === 'logs' && query.operation !== 'count';
}

export class LumoDataSource
  extends DataSourceWithBackend<LumoQuery, LumoOptions>
  implements DataSourceWithSupplementaryQueriesSupport<LumoQuery>
{
  readonly pager = new LogPager();

  constructor(instanceSettings: DataSourceInstanceSettings<LumoOptions>) {
    super(instanceSettings);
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

  /** Dashboard variables work in every free-text value of a target. */
  applyTemplateVariables(query: LumoQuery, scopedVars: ScopedVars): LumoQuery {
    const templates = getTemplateSrv();
    const replace = (text: string | undefined) =>
      text === undefined ? undefined : templates.replace(text, scopedVars);
    const out: LumoQuery = sanitizeQuery(query);
    if (out.metric !== undefined) {
      out.metric = replace(out.metric);
    }
    if (out.search !== undefined) {
      out.search = replace(out.search);
    }
    if (out.traceId !== undefined) {
      out.traceId = replace(out.traceId);
    }
    if (out.labels) {
      const labels: Record<string, string> = {};
      for (const [key, value] of Object.entries(out.labels)) {
        labels[key] = templates.replace(value, scopedVars);
      }
      out.labels = labels;
    }
    if (out.groupBy) {
      out.groupBy = out.groupBy.map((dimension) => templates.replace(dimension, scopedVars));
    }
    return out;
  }

  /** Asks for the page after the one shown when this listing runs next (the editor's "load more"). */
  loadMore(query: LumoQuery, token: number[]): void {
    this.pager.requestNextPage(query, token);
  }

  query(request: DataQueryRequest<LumoQuery>): Observable<DataQueryResponse> {
    const sent = request.targets.map((target) => (isLogListing(target) ? this.pager.prepare(target) : target));
    const byRef = new Map(sent.map((target) => [target.refId, target]));
    return super.query({ ...request, targets: sent }).pipe(
      map((response) => ({
        ...response,
        data: (response.data ?? []).map((frame) => {
          let shown = markLogLines(addTraceLinks(decodeJsonFields(frame), this.uid, this.name));
          const target = byRef.get(frame.refId);
          if (target && isLogListing(target) && isLogsFrame(shown)) {
            shown = this.pager.absorb(target, shown);
          }
          return shown;
        }),
      }))
    );
  }

  /** Metric names seen in the last hour, for the metric picker. */
  async metricNames(): Promise<string[]> {
    return stringList(await this.getResource('metrics'));
  }

  /** Values of one label of one metric seen in the last hour, for the filter value picker. */
  async labelValues(metric: string, label: string): Promise<string[]> {
    return stringList(await this.getResource('labels', { metric, label }));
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

/** The resource routes answer a JSON array of strings; anything else is a fault worth showing. */
function stringList(body: unknown): string[] {
  if (!Array.isArray(body) || !body.every((v) => typeof v === 'string')) {
    throw new Error('The data source answered with something other than a list of names');
  }
  return body;
}
