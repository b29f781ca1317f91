import { CustomVariableSupport, type DataQueryRequest, type DataQueryResponse } from '@grafana/data';
import { from, map, type Observable } from 'rxjs';

import { VariableQueryEditor } from './components/VariableQueryEditor';
import type { LumoEditorSource } from './editorApi';
import type { LumoOptions, LumoQuery } from './types';
import { toMetricFindValues, type LumoVariableQuery } from './variables';

/** Query variables with an editor of their own: metric names, label values, label keys. */
export class LumoVariableSupport extends CustomVariableSupport<LumoEditorSource, LumoVariableQuery, LumoQuery, LumoOptions> {
  editor = VariableQueryEditor;

  constructor(private readonly datasource: LumoEditorSource) {
    super();
  }

  getDefaultQuery(): Partial<LumoVariableQuery> {
    return { kind: 'metricNames', query: 'metrics()' };
  }

  query(request: DataQueryRequest<LumoVariableQuery>): Observable<DataQueryResponse> {
    const [query] = request.targets;
    return from(this.datasource.variableValues(query, request.scopedVars)).pipe(
      map((values) => ({ data: toMetricFindValues(values) }))
    );
  }
}
