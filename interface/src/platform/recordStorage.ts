/**
 * Where the persisted stores keep their records.
 *
 * - desktop: the web view's own storage, which the desktop keeps from run to
 *   run in its data folder.
 * - serve: the host. A browser's storage belongs to one profile and one
 *   address, so the host keeps the records in its data folder instead: the
 *   page gets them all with its start script (window.__TARNIX_KEPT_RECORDS__),
 *   reads them from memory, and each change goes to the host in the order it
 *   was made. Several tabs may write: the last write of a record wins.
 *
 * A page without the host's records (a unit test, a page opened outside the
 * host) uses the web view's storage.
 */

import { commands } from "./generated/hostCommands";
import { internals } from "./internals";

/** The part of the Storage interface the stores use. */
export interface RecordStorage {
  getItem(name: string): string | null;
  setItem(name: string, value: string): void;
  removeItem(name: string): void;
}

declare global {
  interface Window {
    __TARNIX_KEPT_RECORDS__?: Readonly<Record<string, string>>;
  }
}

// The host's bounds, checked here too so that a record it would refuse fails
// at once, as a full web storage does.
const NAME = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$/;
const MAX_VALUE_BYTES = 5 * 1024 * 1024;
const MAX_TOTAL_BYTES = 10 * 1024 * 1024;
const MAX_COUNT = 512;

/** The bytes the text takes in UTF-8 (a lone surrogate counted as three). */
export function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4;
        i++;
      } else n += 3;
    } else n += 3;
  }
  return n;
}

function checkName(name: string): void {
  if (!NAME.test(name)) throw new Error(`the record name "${name.slice(0, 64)}" is not valid`);
}

/** The records the host keeps, with their writes queued to it one at a time. */
export function hostKeptStorage(
  initial: Readonly<Record<string, string>>,
  send: {
    set(name: string, value: string): Promise<unknown>;
    remove(name: string): Promise<unknown>;
  },
  onError: (name: string, error: unknown) => void,
): RecordStorage & { settled(): Promise<void> } {
  const records = new Map<string, string>();
  for (const [name, value] of Object.entries(initial)) {
    if (typeof value === "string") records.set(name, value);
  }
  const bytes = (name: string, value: string) => name.length + utf8Length(value);
  let total = 0;
  for (const [name, value] of records) total += bytes(name, value);

  // Changes not yet sent, by record: a record changed twice before its turn
  // goes once, with its last value (null: removed).
  const pending = new Map<string, string | null>();
  let running: Promise<void> | null = null;

  async function drain(): Promise<void> {
    while (pending.size > 0) {
      const [name, value] = pending.entries().next().value as [string, string | null];
      pending.delete(name);
      try {
        if (value === null) await send.remove(name);
        else await send.set(name, value);
      } catch (error) {
        onError(name, error);
      }
    }
    running = null;
  }
  function queue(name: string, value: string | null): void {
    pending.set(name, value);
    running ??= drain();
  }

  return {
    getItem(name) {
      return records.get(name) ?? null;
    },
    setItem(name, value) {
      checkName(name);
      const text = String(value);
      const size = bytes(name, text);
      const old = records.get(name);
      if (size - name.length > MAX_VALUE_BYTES) throw new Error(`the record "${name}" is too large to keep`);
      if (old === undefined && records.size >= MAX_COUNT) throw new Error(`no room for the record "${name}"`);
      const next = total - (old === undefined ? 0 : bytes(name, old)) + size;
      if (next > MAX_TOTAL_BYTES) throw new Error(`no room for the record "${name}"`);
      if (old === text) return;
      records.set(name, text);
      total = next;
      queue(name, text);
    },
    removeItem(name) {
      const old = records.get(name);
      if (old === undefined) return;
      records.delete(name);
      total -= bytes(name, old);
      queue(name, null);
    },
    settled() {
      return running ?? Promise.resolve();
    },
  };
}

let hostKept: RecordStorage | null = null;

/** The storage of this page's records. */
export function recordStorage(): RecordStorage {
  if (hostKept) return hostKept;
  const kept = window.__TARNIX_KEPT_RECORDS__;
  if (internals()?.transport === "serve" && typeof kept === "object" && kept !== null) {
    hostKept = hostKeptStorage(
      kept,
      {
        set: (name, value) => commands.keptRecordSet({ name, value }),
        remove: (name) => commands.keptRecordRemove({ name }),
      },
      (name, error) => console.warn(`[records] the host did not keep the record "${name}":`, error),
    );
    return hostKept;
  }
  return window.localStorage;
}
