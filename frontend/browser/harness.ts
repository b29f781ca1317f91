/**
 * What the browser test reads back from the page: the editors' latest values, the requests the
 * data source sent, and what the pages showed.
 */
export type AnyProps = Record<string, unknown>;

export interface Harness {
  options?: AnyProps;
  saveAndTest?: boolean;
  saves?: number;
  metricQuery?: AnyProps;
  metricLegends?: string[];
  logsQuery?: AnyProps;
  logs?: { bodies: string[]; errors: string[]; ranges: Array<[number, number]> };
  traceErrors?: string[];
  query?: AnyProps;
  variableQuery?: AnyProps;
  traceQuery?: AnyProps;
  adhoc?: { keys: string[]; values: string[]; sent?: AnyProps[]; legends?: string[] };
  context?: { before: string[]; after: string[]; sent: AnyProps[] };
  requests: Array<{ url: string; params?: unknown; data?: unknown }>;
  runs: number;
  ready: boolean;
  /** The version of React the page shares with module.js. */
  react?: string;
  error?: string;
}

export const harness: Harness = { requests: [], runs: 0, ready: false };
(window as unknown as { __lumo: Harness }).__lumo = harness;
