/** How long an editor look-up answer is reused: the routes look back over the last hour anyway. */
export const LOOKUP_TTL_MS = 60_000;

/** Distinct look-ups kept per data source; the oldest goes first. */
const MAX_ENTRIES = 200;

interface Entry<T> {
  at: number;
  value: Promise<T>;
}

/**
 * Remembers look-up answers for a short time, so that opening a picker again, or several pickers
 * asking the same thing at once, costs one call to the store. Failures are not remembered: the
 * next open tries again.
 */
export class LookupCache<T> {
  private entries = new Map<string, Entry<T>>();

  constructor(
    private readonly ttlMs: number = LOOKUP_TTL_MS,
    private readonly now: () => number = Date.now
  ) {}

  get(key: string, load: () => Promise<T>): Promise<T> {
    const hit = this.entries.get(key);
    if (hit && this.now() - hit.at < this.ttlMs) {
      return hit.value;
    }
    const value = load();
    this.entries.delete(key);
    this.entries.set(key, { at: this.now(), value });
    value.catch(() => {
      if (this.entries.get(key)?.value === value) {
        this.entries.delete(key);
      }
    });
    while (this.entries.size > MAX_ENTRIES) {
      this.entries.delete(this.entries.keys().next().value as string);
    }
    return value;
  }

  clear(): void {
    this.entries.clear();
  }
}
