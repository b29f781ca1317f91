import type { DataSourceApi, ScopedVars } from '@grafana/data';

import type { LumoOptions, LumoQuery } from './types';
import type { LumoVariableQuery } from './variables';

/**
 * What the editors ask of the data source. They depend on this and not on the data source
 * class, which itself registers the annotation and variable editors.
 */
export interface LumoEditorSource extends DataSourceApi<LumoQuery, LumoOptions> {
  /** Metric names seen in the last hour. */
  metricNames(): Promise<string[]>;
  /** Values of one label of one metric seen in the last hour. */
  labelValues(metric: string, label: string): Promise<string[]>;
  /** Asks for the page after the one shown when this log listing runs next. */
  loadMore(query: LumoQuery, token: number[]): void;
  /** The values a query variable lists. */
  variableValues(query: LumoVariableQuery | string, scopedVars?: ScopedVars): Promise<string[]>;
}
