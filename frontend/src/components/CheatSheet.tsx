import * as React from 'react';
import type { QueryEditorHelpProps } from '@grafana/data';

import type { LumoQuery } from '../types';

interface Example {
  title: string;
  text: string;
  query: Partial<LumoQuery>;
}

const EXAMPLES: Example[] = [
  {
    title: 'Metrics',
    text: 'A metric, one of mean, sum, min or max per time bucket, label filters (one value each) and group-by dimensions. Without group-by you get one series per stored series.',
    query: { signal: 'metrics', metric: 'system.cpu.time', operation: 'sum', groupBy: ['resource.host.name'] },
  },
  {
    title: 'Logs',
    text: 'Full-text search in the log body, a minimum severity and filters on resource.host.name, resource.service.name or lumo.collector.id. Load more under the query fetches the next page.',
    query: { signal: 'logs', search: 'timeout', severity: 17, labels: { 'resource.service.name': 'checkout' } },
  },
  {
    title: 'Trace search',
    text: 'Span name words, the indexed labels and a minimum log severity; up to 1000 traces. When more match, shorten the time range or add filters.',
    query: { signal: 'traces', search: 'GET /cart', labels: { 'resource.service.name': 'checkout' } },
  },
  {
    title: 'Trace by ID',
    text: 'The whole trace for 32 hexadecimal digits; raise the span limit (up to 1000) for large traces.',
    query: { signal: 'traces', traceId: '4bf92f3577b34da6a3ce929d0e0e4736', limit: 1000 },
  },
  {
    title: 'Dashboard variables',
    text: 'Use $variable in a metric, search, label value or group-by. A label filter matches one value: a multi-value variable works while one value or All is selected (All removes the filter); group-by takes every selected value.',
    query: { signal: 'metrics', metric: '$metric', labels: { 'resource.host.name': '$host' }, groupBy: ['$dimension'] },
  },
];

/** A short guide to the query kinds, each with an example the user can take over with one click. */
export function CheatSheet({ onClickExample }: Pick<QueryEditorHelpProps<LumoQuery>, 'onClickExample'>) {
  return (
    <div data-testid="lumo-cheat-sheet" style={{ fontSize: 13 }}>
      {EXAMPLES.map((example) => (
        <div key={example.title} style={{ marginBottom: 8 }}>
          <strong>{example.title}</strong>: {example.text}{' '}
          <button
            type="button"
            style={{ background: 'none', border: 'none', padding: 0, color: 'inherit', textDecoration: 'underline', cursor: 'pointer' }}
            onClick={() => onClickExample({ refId: 'A', ...example.query } as LumoQuery)}
          >
            Use example
          </button>
        </div>
      ))}
    </div>
  );
}

export function QueryHelp(props: QueryEditorHelpProps<LumoQuery>) {
  return <CheatSheet onClickExample={props.onClickExample} />;
}
