import {
  DataFrameType,
  FieldType,
  type DataFrame,
  type DataLink,
  type Field,
  type QueryResultMetaNotice,
} from '@grafana/data';

import { cleanPageToken, sanitizeQuery } from './query';
import { MAX_LIMIT, type LumoQuery } from './types';

/** Grafana before 10 handed out Vectors; read either shape. */
export function fieldValues(field: Field): unknown[] {
  const values = field.values as unknown;
  if (Array.isArray(values)) {
    return values;
  }
  const vector = values as { toArray?: () => unknown[] } | undefined;
  return vector?.toArray ? vector.toArray() : Array.from((values as Iterable<unknown>) ?? []);
}

interface LumoCustomMeta {
  lumoSignal?: string;
  lumoJsonFields?: unknown;
  nextPageToken?: unknown;
  hasMore?: unknown;
}

function customMeta(frame: DataFrame): LumoCustomMeta {
  const custom = frame.meta?.custom;
  return typeof custom === 'object' && custom !== null ? (custom as LumoCustomMeta) : {};
}

export function isLogsFrame(frame: DataFrame): boolean {
  return customMeta(frame).lumoSignal === 'logs';
}

/** The token that continues a log listing, or undefined when the frame is the last page. */
export function nextPageToken(frame: DataFrame): number[] | undefined {
  const token = cleanPageToken(customMeta(frame).nextPageToken);
  return token && token.length > 0 ? token : undefined;
}

/**
 * The backend sends structured values (log labels, span tags, events, links) as JSON text and
 * names those fields in the frame metadata. Grafana's log details and trace view want the
 * structures themselves, so such fields become `other` fields holding the parsed values. A field
 * with any value that does not parse is left as text: showing the raw text beats losing it.
 */
export function decodeJsonFields(frame: DataFrame): DataFrame {
  const names = customMeta(frame).lumoJsonFields;
  if (!Array.isArray(names) || names.length === 0) {
    return frame;
  }
  const fields = frame.fields.map((field) => {
    if (field.type !== FieldType.string || !names.includes(field.name)) {
      return field;
    }
    const parsed: unknown[] = [];
    for (const value of fieldValues(field)) {
      if (typeof value !== 'string') {
        return field;
      }
      try {
        parsed.push(JSON.parse(value));
      } catch {
        return field;
      }
    }
    return { ...field, type: FieldType.other, values: parsed };
  });
  return { ...frame, fields };
}

/**
 * Marks a log page as Grafana's log-lines frame type. The backend already names its fields the
 * way that type wants (timestamp, body, severity, id, labels); with the mark Grafana reads the
 * severity as the line's level and the decoded labels as the line's labels, instead of guessing.
 */
export function markLogLines(frame: DataFrame): DataFrame {
  if (!isLogsFrame(frame) || frame.meta?.type) {
    return frame;
  }
  return { ...frame, meta: { ...frame.meta, type: DataFrameType.LogLines, typeVersion: [0, 0] } };
}

/** The link that opens one trace, by its ID, in the data source that found it. */
export function traceLink(datasourceUid: string, datasourceName: string): DataLink<LumoQuery> {
  return {
    title: 'Open trace',
    url: '',
    internal: {
      datasourceUid,
      datasourceName,
      // The whole trace or nothing is shown, so allow the largest span count the store serves.
      query: { refId: 'trace', signal: 'traces', traceId: '${__value.raw}', limit: MAX_LIMIT },
    },
  };
}

/**
 * The link from a span to the logs of its service. Grafana's trace view opens a data link of the
 * trace frame with the span's own start and end as the time range, so the logs shown are those
 * its service wrote while the span ran.
 */
export function spanLogsLink(datasourceUid: string, datasourceName: string): DataLink<LumoQuery> {
  return {
    title: 'Logs of this service during the span',
    url: '',
    internal: {
      datasourceUid,
      datasourceName,
      query: { refId: 'span-logs', signal: 'logs', labels: { 'resource.service.name': '${__data.fields.serviceName}' } },
    },
  };
}

function withLink(frame: DataFrame, fieldName: string, link: DataLink<LumoQuery>): DataFrame {
  const fields = frame.fields.map((field) => {
    if (field.name !== fieldName) {
      return field;
    }
    const links = [...(field.config?.links ?? []), link];
    return { ...field, config: { ...field.config, links } };
  });
  return { ...frame, fields };
}

/**
 * Adds the open-trace link to the trace ID fields of log rows and of the trace search table, and
 * the span-to-logs link to the service of each span of a trace.
 */
export function addTraceLinks(frame: DataFrame, datasourceUid: string, datasourceName: string): DataFrame {
  if (isLogsFrame(frame)) {
    return withLink(frame, 'traceID', traceLink(datasourceUid, datasourceName));
  }
  if (frame.name === 'Traces') {
    return withLink(frame, 'TraceID', traceLink(datasourceUid, datasourceName));
  }
  if (frame.name === 'Trace' && customMeta(frame).lumoSignal === 'traces') {
    return withLink(frame, 'serviceName', spanLogsLink(datasourceUid, datasourceName));
  }
  return frame;
}

/** The backend's paging notice speaks of its API; the editor's "Load more" is the way to page. */
export const API_PAGING_NOTICE =
  'More results are available. Use nextPageToken with the same query to request the next page.';
export const MORE_LOG_LINES_NOTICE =
  'More log lines match than this page holds: narrow the search or the time range, or use Load more under the query in Explore.';

export function rewordPagingNotice(frame: DataFrame): DataFrame {
  const notices = frame.meta?.notices;
  if (!notices?.some((n) => n.text === API_PAGING_NOTICE)) {
    return frame;
  }
  const reworded = notices.map((n) =>
    n.text === API_PAGING_NOTICE ? { ...n, severity: 'info' as const, text: MORE_LOG_LINES_NOTICE } : n
  );
  return { ...frame, meta: { ...frame.meta, notices: reworded } };
}

/** Notices of a query's frames, each text once, in the order they came. */
export function frameNotices(frames: DataFrame[] | undefined, refId: string | undefined): QueryResultMetaNotice[] {
  const seen = new Set<string>();
  const out: QueryResultMetaNotice[] = [];
  for (const frame of frames ?? []) {
    if (refId !== undefined && frame.refId !== undefined && frame.refId !== refId) {
      continue;
    }
    for (const notice of frame.meta?.notices ?? []) {
      const key = `${notice.severity}\u0000${notice.text}`;
      if (!seen.has(key)) {
        seen.add(key);
        out.push(notice);
      }
    }
  }
  return out;
}

/** Where "load more" stops offering pages: Explore slows down well before memory runs out. */
export const MAX_ACCUMULATED_LOG_ROWS = 10000;

/** How many listings the pager remembers; older ones simply start again from the first page. */
const MAX_CHAINS = 50;

/**
 * How long a "load more" click waits for its run. A click whose run never came (the run was
 * cancelled, the page changed) must not turn some later plain run into a next-page request.
 */
const PENDING_LIFETIME_MS = 60_000;

/** The absolute range one request of a listing read, in milliseconds since the epoch. */
export interface ListingRange {
  fromMs: number;
  toMs: number;
  /**
   * The range as the user chose it ("now-1h" to "now", or two instants). Runs of one listing
   * share it even while "now" moves; a different choice starts the listing over.
   */
  chosen: string;
}

interface Chain {
  frame: DataFrame;
  next?: number[];
  /** The range of the first page; every further page must be read over exactly this range. */
  range: ListingRange;
  /** The target as it was sent after variables were resolved: a token continues only that. */
  resolvedKey: string;
}

function tokensEqual(a: number[] | undefined, b: number[] | undefined): boolean {
  return !!a && !!b && a.length === b.length && a.every((v, i) => v === b[i]);
}

function appendPage(shown: DataFrame, page: DataFrame): DataFrame | undefined {
  if (
    shown.fields.length !== page.fields.length ||
    shown.fields.some((f, i) => f.name !== page.fields[i].name || f.type !== page.fields[i].type)
  ) {
    return undefined;
  }
  // The store's pages do not overlap, but a record shown twice would read as two events.
  const idIndex = shown.fields.findIndex((f) => f.name === 'id');
  const seen = idIndex >= 0 ? new Set(fieldValues(shown.fields[idIndex])) : undefined;
  const pageIds = idIndex >= 0 ? fieldValues(page.fields[idIndex]) : [];
  const keep: number[] = [];
  for (let row = 0; row < page.length; row++) {
    if (!seen || !seen.has(pageIds[row])) {
      keep.push(row);
    }
  }
  const fields = shown.fields.map((field, i) => {
    const added = fieldValues(page.fields[i]);
    return { ...field, values: [...fieldValues(field), ...keep.map((row) => added[row])] };
  });
  return { ...page, fields, length: shown.length + keep.length };
}

/** What to send for one log listing target. */
export interface PreparedListing {
  target: LumoQuery;
  /** Set for a next page: the range it must be read over, whatever the panel's range is now. */
  range?: ListingRange;
}

/**
 * Builds "load more" on top of the backend's page tokens.
 *
 * The editor asks for the next page of one listing; the data source then sends that listing's
 * target once with the page token and shows the new page below the rows already shown. The store
 * honours a token only for the exact query and range that issued it, so the next page is read
 * over the first page's absolute range even when the panel's relative range ("last hour") has
 * moved on since. The token never enters the saved query, so a dashboard or a shared Explore link
 * always starts from the first page, and any change of the query, of a variable it uses or of
 * the chosen range starts a new listing.
 */
export class LogPager {
  private chains = new Map<string, Chain>();
  private pending = new Map<string, { token: number[]; at: number }>();

  constructor(private readonly now: () => number = Date.now) {}

  /** Identifies one listing: the same query of ours under the same reference id. */
  static listingKey(query: LumoQuery): string {
    const clean = sanitizeQuery(query) as unknown as Record<string, unknown>;
    const ours = ['signal', 'metric', 'search', 'traceId', 'severity', 'operation', 'labels', 'groupBy', 'limit'];
    const picked = ours.filter((k) => clean[k] !== undefined).map((k) => [k, clean[k]]);
    return JSON.stringify([query.refId ?? '', picked]);
  }

  /** Remembers that the next run of this listing should fetch the page after the one shown. */
  requestNextPage(query: LumoQuery, token: number[]): void {
    const clean = cleanPageToken(token);
    if (clean && clean.length > 0) {
      this.pending.set(LogPager.listingKey(query), { token: clean, at: this.now() });
    }
  }

  /**
   * The target to send and, for a next page, the range to read it over. `target` is the target
   * as the editor holds it, `resolved` the same after variables, `chosen` the panel's range as
   * the user chose it.
   */
  prepare(target: LumoQuery, resolved: LumoQuery, chosen: string): PreparedListing {
    const key = LogPager.listingKey(target);
    const pending = this.pending.get(key);
    if (!pending) {
      return { target };
    }
    this.pending.delete(key);
    const chain = this.chains.get(key);
    if (
      this.now() - pending.at > PENDING_LIFETIME_MS ||
      !chain?.next ||
      chain.resolvedKey !== LogPager.listingKey(resolved) ||
      chain.range.chosen !== chosen
    ) {
      return { target };
    }
    // The page after what the listing shows now. That can be newer than the frame the click
    // saw: leaving the search field runs the query once more just before the click lands.
    return { target: { ...target, pageToken: chain.next }, range: chain.range };
  }

  /**
   * Records a page the backend answered for a target and returns the frame to show: the page
   * alone for a first page, or the rows shown so far followed by the page. `range` is the range
   * the page was read over.
   */
  absorb(sent: LumoQuery, resolved: LumoQuery, range: ListingRange, frame: DataFrame): DataFrame {
    const key = LogPager.listingKey(sent);
    const chain = this.chains.get(key);
    const token = cleanPageToken(sent.pageToken);
    let shown = frame;
    let first = range;
    if (token && token.length > 0 && chain && tokensEqual(chain.next, token)) {
      shown = appendPage(chain.frame, frame) ?? frame;
      first = chain.range;
    }
    this.chains.delete(key);
    this.chains.set(key, { frame: shown, next: nextPageToken(frame), range: first, resolvedKey: LogPager.listingKey(resolved) });
    while (this.chains.size > MAX_CHAINS) {
      const oldest = this.chains.keys().next().value as string;
      this.chains.delete(oldest);
    }
    return shown;
  }
}
