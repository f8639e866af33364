/**
 * The workspace folders for which the user dismissed the hint to promote the
 * folder to a project. Persisted in web storage; only the list is stored.
 */

import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { isRecord, readStoredRecord, removeStoredRecord, writeStoredRecord } from "../../storage/storedRecords";

export const PROJECT_HINT_STORAGE_KEY = "tarnix-project-hint";
export const PROJECT_HINT_VERSION = 1;

export interface ProjectHintStore {
  dismissedWorkspaces: string[];
  /** Adds the folder unless it is there already. */
  dismiss(path: string): void;
  clearDismissed(): void;
}

type Stored = Pick<ProjectHintStore, "dismissedWorkspaces">;

const storage: PersistStorage<Stored> = {
  getItem(name) {
    const record = readStoredRecord(name, {
      unreadable: (error) => console.warn("[projectHint] could not read the dismissed folders:", error),
      notJson: () => console.warn("[projectHint] the dismissed folders are not valid JSON; starting without them"),
      noState: () => console.warn("[projectHint] the dismissed folders have no state; starting without them"),
    });
    return record as StorageValue<Stored> | null;
  },
  setItem(name, value) {
    writeStoredRecord(name, value, (error) => console.warn("[projectHint] could not save the dismissed folders:", error));
  },
  removeItem: removeStoredRecord,
};

function restoreDismissed(persisted: unknown): string[] {
  if (!isRecord(persisted) || !Array.isArray(persisted.dismissedWorkspaces)) return [];
  return [...new Set(persisted.dismissedWorkspaces.filter((p): p is string => typeof p === "string" && p !== ""))];
}

export const useProjectHintStore = create<ProjectHintStore>()(
  persist(
    (set) => ({
      dismissedWorkspaces: [],
      dismiss: (path) =>
        set((s) => (s.dismissedWorkspaces.includes(path) ? s : { dismissedWorkspaces: [...s.dismissedWorkspaces, path] })),
      clearDismissed: () => set({ dismissedWorkspaces: [] }),
    }),
    {
      name: PROJECT_HINT_STORAGE_KEY,
      version: PROJECT_HINT_VERSION,
      storage,
      partialize: (s) => ({ dismissedWorkspaces: s.dismissedWorkspaces }),
      merge: (persisted, current) => ({ ...current, dismissedWorkspaces: restoreDismissed(persisted) }),
    },
  ),
);
