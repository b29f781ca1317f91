import { LogRowContextQueryDirection, type DataFrame, type LogRowModel } from '@grafana/data';

import { fieldValues, nextPageToken } from './frames';
import { SIGNAL_LABEL_KEYS } from './dimensions';
import { MAX_LIMIT, type LumoQuery } from './types';

/** Lines shown on each side when Grafana does not say. */
export const DEFAULT_CONTEXT_LINES = 50;

/**
 * The store lists newest first, so the lines before a row are one query ending at the row. The
 * lines after it are the oldest ones of a window starting at the row: the window grows until it
 * holds enough lines, and within one window the pages are read to the oldest.
 */
export const FORWARD_WINDOWS_MS = [1_000, 10_000, 60_000, 600_000, 3_600_000, 21_600_000, 86_400_000];
const BACKWARD_WINDOW_MS = 86_400_000;
const MAX_FORWARD_PAGES = 5;

/** One page read by the data source for a range of milliseconds [from, to). */
export type PageReader = (query: LumoQuery, fromMs: number, toMs: number) => Promise<DataFrame | undefined>;

/** The indexed labels of a row: the filters that keep its context to the same source. */
export function contextLabels(row: Pick<LogRowModel, 'labels'>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(row.labels ?? {})) {
    if (SIGNAL_LABEL_KEYS.includes(key) && typeof value === 'string') {
      out[key] = value;
    }
  }
  return out;
}

export function contextQuery(row: Pick<LogRowModel, 'labels'>, limit?: number): LumoQuery {
  const labels = contextLabels(row);
  const query: LumoQuery = { refId: 'log-context', signal: 'logs', limit: clampLimit(limit) };
  if (Object.keys(labels).length > 0) {
    query.labels = labels;
  }
  return query;
}

function clampLimit(limit: number | undefined): number {
  return Math.min(MAX_LIMIT, Math.max(1, Math.floor(limit ?? DEFAULT_CONTEXT_LINES)));
}

interface Position {
  ms: number;
  id: string;
}

/** The store's order: newest first by time, then by record id. Negative when a comes first. */
function compare(a: Position, b: Position): number {
  if (a.ms !== b.ms) {
    return b.ms - a.ms;
  }
  return a.id === b.id ? 0 : a.id > b.id ? -1 : 1;
}

function rowPosition(row: Pick<LogRowModel, 'timeEpochMs' | 'dataFrame' | 'rowIndex'>): Position {
  const ids = row.dataFrame.fields.find((f) => f.name === 'id');
  const id = ids ? fieldValues(ids)[row.rowIndex] : undefined;
  return { ms: row.timeEpochMs, id: typeof id === 'string' ? id : '' };
}

interface Line {
  frame: DataFrame;
  row: number;
  at: Position;
}

function lines(frame: DataFrame | undefined): Line[] {
  if (!frame) {
    return [];
  }
  const times = fieldValues(frame.fields.find((f) => f.name === 'timestamp') ?? frame.fields[0]);
  const ids = fieldValues(frame.fields.find((f) => f.name === 'id') ?? frame.fields[0]);
  const out: Line[] = [];
  for (let row = 0; row < frame.length; row++) {
    const ms = Number(times[row]);
    if (Number.isFinite(ms)) {
      out.push({ frame, row, at: { ms, id: String(ids[row] ?? '') } });
    }
  }
  return out;
}

/** One frame with the chosen lines, in the order given, shaped like the pages they came from. */
function frameOf(chosen: Line[], template: DataFrame | undefined): DataFrame | undefined {
  if (!template) {
    return undefined;
  }
  const fields = template.fields.map((field, i) => ({
    ...field,
    values: chosen.map((line) => fieldValues(line.frame.fields[i])[line.row]),
  }));
  return { ...template, refId: 'log-context', fields, length: chosen.length };
}

/**
 * The lines before (older, `Backward`) or after (newer, `Forward`) a row, with the same indexed
 * labels, newest first as in the listing. The row itself and lines of its millisecond that the
 * listing shows on its other side are left out.
 */
export async function logRowContext(
  row: Pick<LogRowModel, 'labels' | 'timeEpochMs' | 'dataFrame' | 'rowIndex'>,
  direction: LogRowContextQueryDirection,
  limit: number | undefined,
  read: PageReader
): Promise<DataFrame | undefined> {
  const at = rowPosition(row);
  const wanted = clampLimit(limit);
  if (direction === LogRowContextQueryDirection.Backward) {
    // Lines of the row's own millisecond may sort on either side of it; ask for a few more.
    const query = { ...contextQuery(row, wanted), limit: Math.min(MAX_LIMIT, wanted + 10) };
    const page = await read(query, at.ms - BACKWARD_WINDOW_MS, at.ms + 1);
    const before = lines(page).filter((line) => compare(line.at, at) > 0);
    return frameOf(before.slice(0, wanted), page);
  }
  const query = { ...contextQuery(row, MAX_LIMIT) };
  let template: DataFrame | undefined;
  let after: Line[] = [];
  for (const windowMs of FORWARD_WINDOWS_MS) {
    after = [];
    let page = await read(query, at.ms, at.ms + windowMs);
    template ??= page;
    after.push(...lines(page).filter((line) => compare(line.at, at) < 0));
    let pages = 1;
    while (page && nextPageToken(page) && pages < MAX_FORWARD_PAGES) {
      page = await read({ ...query, pageToken: nextPageToken(page) }, at.ms, at.ms + windowMs);
      after.push(...lines(page).filter((line) => compare(line.at, at) < 0));
      pages++;
    }
    if (page && nextPageToken(page)) {
      throw new Error('Too many log lines follow this one to show them in context; open the context in Explore and narrow it');
    }
    if (after.length >= wanted) {
      break;
    }
  }
  return frameOf(after.slice(-wanted), template);
}
