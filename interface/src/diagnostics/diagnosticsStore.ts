// The diagnostics store: the results of the last checks, when they ran, and
// the export options. Persisted under "tarnix-diagnostic-store" with only
// the results, their time, the raw-text option and the last bundle's path;
// the running flags start false at every launch.

import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { isRecord, readStoredRecord, removeStoredRecord, writeStoredRecord } from "../storage/storedRecords";
import { runCategoryChecks, type CheckOptions } from "./checks";
import { DIAGNOSTIC_CATEGORIES, overallOf, type DiagnosticCategory, type DiagnosticResult, type OverallState } from "./types";

export const DIAGNOSTIC_STORAGE_KEY = "tarnix-diagnostic-store";
export const DIAGNOSTIC_VERSION = 1;

export interface DiagnosticsState {
  results: Record<string, DiagnosticResult>;
  lastCheckedAt: number | null;
  isChecking: boolean;
  /** Result ids being re-run. */
  reRunning: string[];
  exportInProgress: boolean;
  lastExportPath: string | null;
  includeRawText: boolean;
}

export interface RunAllOptions {
  /** Categories left out of this run (they keep no results). */
  except?: readonly DiagnosticCategory[];
}

export interface DiagnosticsStore extends DiagnosticsState {
  runAll(options?: RunAllOptions): Promise<void>;
  runCategory(category: DiagnosticCategory): Promise<void>;
  runItem(id: string): Promise<void>;
  setIncludeRawText(on: boolean): void;
  setExportInProgress(on: boolean): void;
  setLastExportPath(path: string | null): void;
  clearResults(): void;
}

type Persisted = Pick<DiagnosticsState, "results" | "lastCheckedAt" | "includeRawText" | "lastExportPath">;

const STATUSES = new Set(["passed", "failed", "warning", "skipped"]);

function restoreResults(value: unknown): Record<string, DiagnosticResult> {
  if (!isRecord(value)) return {};
  const out: Record<string, DiagnosticResult> = {};
  for (const [id, r] of Object.entries(value)) {
    if (!isRecord(r) || r.id !== id || typeof r.name !== "string" || !STATUSES.has(r.status as string)) continue;
    if (!DIAGNOSTIC_CATEGORIES.includes(r.category as DiagnosticCategory)) continue;
    out[id] = r as unknown as DiagnosticResult;
  }
  return out;
}

function restore(persisted: unknown): Partial<Persisted> {
  if (!isRecord(persisted)) return {};
  return {
    results: restoreResults(persisted.results),
    lastCheckedAt: typeof persisted.lastCheckedAt === "number" && Number.isFinite(persisted.lastCheckedAt) ? persisted.lastCheckedAt : null,
    includeRawText: persisted.includeRawText === true,
    lastExportPath: typeof persisted.lastExportPath === "string" ? persisted.lastExportPath : null,
  };
}

const diagnosticStorage: PersistStorage<Persisted> = {
  getItem(name) {
    const record = readStoredRecord(name, {
      unreadable: (error) => console.warn("[diagnostic] could not read the saved results:", error),
      notJson: () => console.warn("[diagnostic] the saved results are not valid JSON; starting without them"),
      noState: () => console.warn("[diagnostic] the saved results have no state; starting without them"),
    });
    return record as StorageValue<Persisted> | null;
  },
  setItem(name, value) {
    writeStoredRecord(name, value, (error) => console.warn("[diagnostic] could not save the results:", error));
  },
  removeItem: removeStoredRecord,
};

/** What the checks are run with; tests may change it. */
export const checkOptions: CheckOptions = {};

function withoutCategory(results: Record<string, DiagnosticResult>, category: DiagnosticCategory): Record<string, DiagnosticResult> {
  const out: Record<string, DiagnosticResult> = {};
  for (const [id, r] of Object.entries(results)) if (r.category !== category) out[id] = r;
  return out;
}

function byId(list: DiagnosticResult[]): Record<string, DiagnosticResult> {
  return Object.fromEntries(list.map((r) => [r.id, r]));
}

export const useDiagnosticsStore = create<DiagnosticsStore>()(
  persist(
    (set, get) => ({
      results: {},
      lastCheckedAt: null,
      isChecking: false,
      reRunning: [],
      exportInProgress: false,
      lastExportPath: null,
      includeRawText: false,

      runAll: async (options = {}) => {
        if (get().isChecking) return;
        set({ isChecking: true, results: {} });
        try {
          const categories = DIAGNOSTIC_CATEGORIES.filter((c) => !options.except?.includes(c));
          await Promise.all(
            categories.map(async (category) => {
              const found = await runCategoryChecks(category, checkOptions);
              set((s) => ({ results: { ...s.results, ...byId(found) } }));
            }),
          );
          set({ lastCheckedAt: Date.now(), isChecking: false });
        } catch (error) {
          console.error("[diagnostic] runAll failed:", error);
          set({ isChecking: false });
        }
      },

      runCategory: async (category) => {
        const found = await runCategoryChecks(category, checkOptions);
        set((s) => ({ results: { ...withoutCategory(s.results, category), ...byId(found) }, lastCheckedAt: Date.now() }));
      },

      runItem: async (id) => {
        const existing = get().results[id];
        if (!existing) return;
        set((s) => ({ reRunning: [...s.reRunning.filter((r) => r !== id), id] }));
        try {
          const found = await runCategoryChecks(existing.category, checkOptions);
          const fresh = found.find((r) => r.id === id);
          if (fresh) set((s) => ({ results: { ...s.results, [id]: fresh } }));
        } catch (error) {
          console.error("[diagnostic] runItem failed:", id, error);
        } finally {
          set((s) => ({ reRunning: s.reRunning.filter((r) => r !== id) }));
        }
      },

      setIncludeRawText: (on) => set({ includeRawText: on }),
      setExportInProgress: (on) => set({ exportInProgress: on }),
      setLastExportPath: (path) => set({ lastExportPath: path }),
      clearResults: () => set({ results: {}, lastCheckedAt: null }),
    }),
    {
      name: DIAGNOSTIC_STORAGE_KEY,
      version: DIAGNOSTIC_VERSION,
      storage: diagnosticStorage,
      partialize: (s) => ({ results: s.results, lastCheckedAt: s.lastCheckedAt, includeRawText: s.includeRawText, lastExportPath: s.lastExportPath }),
      merge: (persisted, current) => ({ ...current, ...restore(persisted), isChecking: false, reRunning: [], exportInProgress: false }),
    },
  ),
);

/** The state the page's banner shows. */
export function overallState(state: Pick<DiagnosticsState, "isChecking" | "results">): OverallState {
  return state.isChecking ? "checking" : overallOf(Object.values(state.results));
}
