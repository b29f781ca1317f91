import type { DataSourceJsonData } from '@grafana/data';
import type { DataQuery } from '@grafana/schema';

/** The signals the backend serves; any other `signal` text is refused per target. */
export const SIGNALS = ['metrics', 'logs', 'traces'] as const;
export type Signal = (typeof SIGNALS)[number];

/** Every operation name the backend decodes, in its declaration order. */
export const OPERATIONS = ['latest', 'mean', 'sum', 'min', 'max', 'rate', 'histogram_quantile', 'count'] as const;
export type Operation = (typeof OPERATIONS)[number];

/** The operations the store can aggregate metrics with natively. */
export const METRIC_OPERATIONS = ['mean', 'sum', 'min', 'max'] as const;
export type MetricOperation = (typeof METRIC_OPERATIONS)[number];

/**
 * The query target as the backend decodes it. Every key is optional and takes the backend's
 * default when absent; Grafana's own bookkeeping keys (refId, datasource, hide, ...) come from
 * DataQuery and are ignored by the backend.
 */
export interface LumoQuery extends DataQuery {
  signal?: string;
  metric?: string;
  search?: string;
  traceId?: string;
  severity?: number | null;
  operation?: Operation;
  labels?: Record<string, string>;
  groupBy?: string[];
  quantile?: number | null;
  limit?: number;
  pageToken?: number[];
  /** Metrics only, read by the frontend: the series name, with {{label}} standing for a label's value. */
  legendFormat?: string;
  /** Metrics only, read by the frontend: the smallest time bucket, such as 30s or 5m. */
  interval?: string;
}

/** Non-secret settings, stored by Grafana as jsonData. */
export interface LumoOptions extends DataSourceJsonData {
  endpoint?: string;
  tenant?: string;
  bucket?: string;
  /** Verify the store against the CA certificate in secureJsonData.tlsCACert instead of the system's. */
  tlsAuthWithCACert?: boolean;
  /** Present the client certificate and key in secureJsonData (mutual TLS). */
  tlsAuth?: boolean;
  /** The name the store's certificate must carry, when it differs from the endpoint's host. */
  serverName?: string;
}

/** Secret settings, stored encrypted by Grafana and only ever sent to the backend. */
export interface LumoSecureOptions {
  clientId?: string;
  clientSecret?: string;
  tlsCACert?: string;
  tlsClientCert?: string;
  tlsClientKey?: string;
}

export const DEFAULT_BUCKET = 'metrics';
export const DEFAULT_LIMIT = 100;
export const MAX_LIMIT = 1000;
export const MAX_SEVERITY = 24;
export const MAX_METRIC_FILTERS = 32;
export const MAX_GROUP_BY = 16;
export const MAX_SIGNAL_LABELS = 32;

/** Severity numbers at which each level name of the log frame starts. */
export const SEVERITY_LEVELS: ReadonlyArray<{ value: number; label: string }> = [
  { value: 1, label: 'trace' },
  { value: 5, label: 'debug' },
  { value: 9, label: 'info' },
  { value: 13, label: 'warn' },
  { value: 17, label: 'error' },
  { value: 21, label: 'critical' },
];
