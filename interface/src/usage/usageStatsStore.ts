// The usage-statistics store: token counts of every model call, per local
// calendar day and (skill, model) pair, and per conversation. Persisted under
// "tarnix-usage-stats"; the usage page reads `records`.
import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { isRecord, readStoredRecord, removeStoredRecord, writeStoredRecord, type Rec } from "../storage/storedRecords";

export const USAGE_STATS_STORAGE_KEY = "tarnix-usage-stats";
export const USAGE_STATS_VERSION = 2;
/** Days kept; on the next new day the oldest goes. */
export const MAX_USAGE_RECORDS = 90;

export interface UsageEntry {
  /** The skill the calls served; null when none. */
  skill: string | null;
  model: string;
  requests: number;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheCreationTokens: number;
}

/** One local day: one entry per (skill, model) pair, in order of first use. */
export interface UsageRecord {
  /** "YYYY-MM-DD" of the user's local calendar (usageDayKey). */
  date: string;
  entries: UsageEntry[];
}

export interface ConversationUsage {
  requests: number;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheCreationTokens: number;
}

/** One model call as the agent loop reports it. */
export interface TurnUsage {
  sessionId: string;
  model: string;
  skill: string | null;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheCreationTokens: number;
}

export interface UsageStatsState {
  /** At most MAX_USAGE_RECORDS days, in order of creation. */
  records: UsageRecord[];
  conversationTotals: Record<string, ConversationUsage>;
}

export interface UsageStatsStore extends UsageStatsState {
  recordTurn: (turn: TurnUsage) => void;
  clearConversationUsage: (conversationId: string) => void;
  getRecord: (date: string) => UsageRecord | undefined;
  /** The last n records by date, oldest first. */
  getRecentRecords: (n: number) => UsageRecord[];
  getConversationUsage: (conversationId: string) => ConversationUsage | undefined;
}

/**
 * The day a moment is counted under: "YYYY-MM-DD" of the user's local
 * calendar, so that evening work stays on the day the user did it. The store
 * records under this key and the usage page computes today, the week and the
 * month with it; there is no other day key.
 */
export function usageDayKey(moment: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${String(moment.getFullYear()).padStart(4, "0")}-${pad(moment.getMonth() + 1)}-${pad(moment.getDate())}`;
}

// ------------------------------------------------------------ values



/** A token count: anything but a finite number of 0 or more counts as 0. */
const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);

const DAY_KEY = /^\d{4}-\d{2}-\d{2}$/;

const hasOwn = (o: object, key: string) => Object.prototype.hasOwnProperty.call(o, key);

const byDate = (a: UsageRecord, b: UsageRecord) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0);

function zeroTotals(): ConversationUsage {
  return { requests: 0, inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, cacheCreationTokens: 0 };
}

/** Adds one call's counts (requests 1) to a running sum. */
function addTurn<T extends ConversationUsage>(sum: T, turn: TurnUsage): T {
  return {
    ...sum,
    requests: sum.requests + 1,
    inputTokens: sum.inputTokens + count(turn.inputTokens),
    outputTokens: sum.outputTokens + count(turn.outputTokens),
    cacheReadTokens: sum.cacheReadTokens + count(turn.cacheReadTokens),
    cacheCreationTokens: sum.cacheCreationTokens + count(turn.cacheCreationTokens),
  };
}

/** Keeps the newest MAX_USAGE_RECORDS days. */
function trimmed(records: UsageRecord[]): UsageRecord[] {
  if (records.length <= MAX_USAGE_RECORDS) return records;
  return [...records].sort(byDate).slice(records.length - MAX_USAGE_RECORDS);
}

// ------------------------------------------------- restoring a record

function restoredTotals(v: unknown): ConversationUsage | undefined {
  if (!isRecord(v)) return undefined;
  return {
    requests: count(v.requests),
    inputTokens: count(v.inputTokens),
    outputTokens: count(v.outputTokens),
    cacheReadTokens: count(v.cacheReadTokens),
    cacheCreationTokens: count(v.cacheCreationTokens),
  };
}

function restoredEntry(v: unknown): UsageEntry | undefined {
  if (!isRecord(v) || typeof v.model !== "string") return undefined;
  const skill = typeof v.skill === "string" ? v.skill : null;
  const totals = restoredTotals(v);
  return totals ? { skill, model: v.model, ...totals } : undefined;
}

function restoredRecord(v: unknown): UsageRecord | undefined {
  if (!isRecord(v) || typeof v.date !== "string" || !DAY_KEY.test(v.date) || !Array.isArray(v.entries)) {
    return undefined;
  }
  const entries = v.entries.map(restoredEntry).filter((e): e is UsageEntry => e !== undefined);
  return { date: v.date, entries };
}

/**
 * The usable part of a restored state: days and totals of the wrong shape
 * are left out (and named in the console), everything else kept.
 */
export function restoreUsageStats(persisted: unknown): UsageStatsState {
  const state: UsageStatsState = { records: [], conversationTotals: {} };
  if (persisted === undefined || persisted === null) return state;
  if (!isRecord(persisted)) {
    console.warn("[usageStatsStore] the stored usage statistics are not an object; starting empty");
    return state;
  }
  if (Array.isArray(persisted.records)) {
    const records = persisted.records.map(restoredRecord).filter((r): r is UsageRecord => r !== undefined);
    if (records.length !== persisted.records.length) {
      console.warn(`[usageStatsStore] ${persisted.records.length - records.length} stored day(s) are unusable; left out`);
    }
    state.records = trimmed(records);
  } else if (persisted.records !== undefined) {
    console.warn("[usageStatsStore] the stored days are not a list; starting without them");
  }
  if (isRecord(persisted.conversationTotals)) {
    const kept: Array<[string, ConversationUsage]> = [];
    for (const [id, value] of Object.entries(persisted.conversationTotals)) {
      const totals = restoredTotals(value);
      if (totals) kept.push([id, totals]);
    }
    state.conversationTotals = Object.fromEntries(kept);
  } else if (persisted.conversationTotals !== undefined) {
    console.warn("[usageStatsStore] the stored conversation totals are not an object; starting without them");
  }
  return state;
}

// ------------------------------------------------------------ migrations

interface MigrationStep {
  name: string;
  /** The record version this step brings the record to. */
  to: number;
  apply: (s: Rec) => void;
}

const MIGRATION_STEPS: readonly MigrationStep[] = [
  {
    name: "V2 conversation totals",
    to: 2,
    apply: (s) => {
      if (s.conversationTotals === undefined) s.conversationTotals = {};
    },
  },
];

/**
 * Brings a stored state of `version` up to the current version, step by
 * step. Each step works on a copy: one that throws is logged and leaves the
 * state as it was before it.
 */
export function migrateUsageStats(persisted: unknown, version: number): unknown {
  if (!isRecord(persisted)) return persisted;
  let s: Rec = persisted;
  for (const step of MIGRATION_STEPS) {
    if (version >= step.to) continue;
    try {
      const draft = structuredClone(s);
      step.apply(draft);
      s = draft;
    } catch (error) {
      console.error(`[usageStatsStore] migration step "${step.name}" failed; keeping the state before it:`, error);
    }
  }
  return s;
}

// ------------------------------------------------------------ web storage

/** Web storage that never throws: an unreadable record leaves the store empty. */
const usageStorage: PersistStorage<UsageStatsState> = {
  getItem(name) {
    const record = readStoredRecord(
      name,
      {
        unreadable: (error) => console.warn("[usageStatsStore] could not read the stored usage statistics:", error),
        notJson: () =>
          console.warn("[usageStatsStore] the stored usage statistics are not valid JSON; starting empty"),
        noState: () => console.warn("[usageStatsStore] the stored usage statistics have no state; starting empty"),
      },
      false,
    );
    return record as StorageValue<UsageStatsState> | null;
  },
  setItem(name, value) {
    writeStoredRecord(name, value, (error) =>
      console.warn("[usageStatsStore] could not write the usage statistics:", error),
    );
  },
  removeItem: removeStoredRecord,
};

// ------------------------------------------------------------------ store

export const useUsageStatsStore = create<UsageStatsStore>()(
  persist(
    (set, get) => ({
      records: [],
      conversationTotals: {},

      recordTurn: (turn) => {
        if (count(turn.inputTokens) === 0 && count(turn.outputTokens) === 0) return;
        const date = usageDayKey();
        const skill = turn.skill ?? null;
        set((state) => {
          const records = [...state.records];
          let at = records.findIndex((r) => r.date === date);
          if (at < 0) at = records.push({ date, entries: [] }) - 1;
          const day = records[at]!;
          const entries = [...day.entries];
          let slot = entries.findIndex((e) => e.skill === skill && e.model === turn.model);
          if (slot < 0) slot = entries.push({ skill, model: turn.model, ...zeroTotals() }) - 1;
          entries[slot] = addTurn(entries[slot]!, turn);
          records[at] = { ...day, entries };
          const known = hasOwn(state.conversationTotals, turn.sessionId);
          const totals = known ? state.conversationTotals[turn.sessionId]! : zeroTotals();
          return {
            records: trimmed(records),
            conversationTotals: { ...state.conversationTotals, [turn.sessionId]: addTurn(totals, turn) },
          };
        });
      },

      clearConversationUsage: (conversationId) => {
        if (!hasOwn(get().conversationTotals, conversationId)) return;
        set((state) => {
          const conversationTotals = { ...state.conversationTotals };
          delete conversationTotals[conversationId];
          return { conversationTotals };
        });
      },

      getRecord: (date) => get().records.find((r) => r.date === date),

      getRecentRecords: (n) => {
        if (!(n > 0)) return [];
        const sorted = [...get().records].sort(byDate);
        return sorted.slice(Math.max(0, sorted.length - Math.floor(n)));
      },

      getConversationUsage: (conversationId) =>
        hasOwn(get().conversationTotals, conversationId) ? get().conversationTotals[conversationId] : undefined,
    }),
    {
      name: USAGE_STATS_STORAGE_KEY,
      version: USAGE_STATS_VERSION,
      storage: usageStorage,
      partialize: (s) => ({ records: s.records, conversationTotals: s.conversationTotals }),
      migrate: (persisted, version) => migrateUsageStats(persisted, version) as UsageStatsState,
      merge: (persisted, current) => ({ ...current, ...restoreUsageStats(persisted) }),
    },
  ),
);
