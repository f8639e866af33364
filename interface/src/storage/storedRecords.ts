// Records of the persisted stores: every one reads and writes them through
// here, so a missing, unreadable or damaged record never throws into a store.
// Where they are kept (the web view's storage, or the host in serve mode) is
// the platform's choice.

import { recordStorage } from "../platform/recordStorage";

export type Rec = Record<string, unknown>;

/** A plain JSON object (not null, not an array). */
export function isRecord(value: unknown): value is Rec {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A persisted record as web storage holds it. */
export interface StoredRecord {
  state: unknown;
  version?: number;
}

/** What a store says when its record cannot be used. */
export interface StoredRecordProblems {
  unreadable(error: unknown): void;
  notJson(): void;
  noState(): void;
}

/**
 * Reads the record under `name`: null when there is none, or when it cannot
 * be read, is not JSON, or is not an object with a state (an object state
 * unless `stateMustBeObject` is false); each problem is reported first.
 */
export function readStoredRecord(
  name: string,
  problems: StoredRecordProblems,
  stateMustBeObject = true,
): StoredRecord | null {
  let text: string | null;
  try {
    text = recordStorage().getItem(name);
  } catch (error) {
    problems.unreadable(error);
    return null;
  }
  if (text === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    problems.notJson();
    return null;
  }
  if (!isRecord(parsed) || (stateMustBeObject && !isRecord(parsed.state))) {
    problems.noState();
    return null;
  }
  const record: StoredRecord = { state: parsed.state };
  if (typeof parsed.version === "number") record.version = parsed.version;
  return record;
}

/** Writes the record as JSON; a failure (a full quota, say) is reported, never thrown. */
export function writeStoredRecord(name: string, value: unknown, onError: (error: unknown) => void): boolean {
  try {
    recordStorage().setItem(name, JSON.stringify(value));
    return true;
  } catch (error) {
    onError(error);
    return false;
  }
}

/** Removes the record; nothing stored is nothing to remove. */
export function removeStoredRecord(name: string): void {
  try {
    recordStorage().removeItem(name);
  } catch {
    // nothing stored, nothing to remove
  }
}
