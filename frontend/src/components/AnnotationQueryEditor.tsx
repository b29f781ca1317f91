import * as React from 'react';
import type { AnnotationQuery, QueryEditorProps } from '@grafana/data';
import { Alert } from '@grafana/ui';

import { isAnnotationTarget } from '../annotations';
import type { LumoEditorSource } from '../editorApi';
import type { LumoOptions, LumoQuery } from '../types';
import { QueryEditor } from './QueryEditor';

type Props = QueryEditorProps<LumoEditorSource, LumoQuery, LumoOptions> & {
  annotation?: AnnotationQuery<LumoQuery>;
  onAnnotationChange?: (annotation: AnnotationQuery<LumoQuery>) => void;
};

/**
 * Annotations come from log lines (one mark per line) and trace searches (one region per trace);
 * the editor is the query editor limited to those two.
 */
export function AnnotationQueryEditor(props: Props) {
  const query: LumoQuery = { ...props.query, refId: props.query?.refId || 'Anno' };
  return (
    <div data-testid="lumo-annotation-editor">
      {!isAnnotationTarget(query) && (
        <Alert severity="info" title="Annotations come from log lines or a trace search">
          Choose Logs (log lines) or Traces (Search traces): each line or trace becomes a mark with its time, text and tags.
        </Alert>
      )}
      <QueryEditor {...props} query={query} signals={['logs', 'traces']} />
    </div>
  );
}
