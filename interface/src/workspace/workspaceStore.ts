// The folder the user works in and the ones used recently. The current
// folder is granted for reading and writing while it is current; only the
// recent list is saved (under "tarnix-workspace"), so every start begins
// without a workspace.

import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { allowFsPath, revokePathAccess } from "../permissions/pathSafety";
import { isRecord, readStoredRecord, removeStoredRecord, writeStoredRecord } from "../storage/storedRecords";

export const WORKSPACE_STORAGE_KEY = "tarnix-workspace";
export const WORKSPACE_VERSION = 1;
export const MAX_RECENT_WORKSPACES = 5;

export interface WorkspaceState {
  currentPath: string | null;
  /** Newest first, no repeats. */
  recentPaths: string[];
}

export interface WorkspaceStore extends WorkspaceState {
  /** Makes the folder current (nothing or "" leaves no workspace); the previous one loses its grant. */
  setWorkspace(path?: string | null): void;
  clearWorkspace(): void;
}

function restoreRecentPaths(persisted: unknown): string[] {
  if (!isRecord(persisted) || persisted.recentPaths === undefined) return [];
  if (!Array.isArray(persisted.recentPaths)) {
    console.warn("[workspaceStore] the saved recent folders are not a list; starting without them");
    return [];
  }
  const paths = persisted.recentPaths.filter((p): p is string => typeof p === "string" && p !== "");
  return [...new Set(paths)].slice(0, MAX_RECENT_WORKSPACES);
}

const workspaceStorage: PersistStorage<Pick<WorkspaceState, "recentPaths">> = {
  getItem(name) {
    const record = readStoredRecord(name, {
      unreadable: (error) => console.warn("[workspaceStore] could not read the recent folders:", error),
      notJson: () => console.warn("[workspaceStore] the recent folders are not valid JSON; starting without them"),
      noState: () => console.warn("[workspaceStore] the recent folders have no state; starting without them"),
    });
    return record as StorageValue<Pick<WorkspaceState, "recentPaths">> | null;
  },
  setItem(name, value) {
    writeStoredRecord(name, value, (error) => console.warn("[workspaceStore] could not save the recent folders:", error));
  },
  removeItem: removeStoredRecord,
};

export const useWorkspaceStore = create<WorkspaceStore>()(
  persist(
    (set, get) => ({
      currentPath: null,
      recentPaths: [],

      setWorkspace: (path) => {
        const previous = get().currentPath;
        if (previous !== null) revokePathAccess(previous);
        if (typeof path !== "string" || path === "") {
          set({ currentPath: null });
          return;
        }
        allowFsPath(path, ["read", "write"]);
        set((s) => ({
          currentPath: path,
          recentPaths: [path, ...s.recentPaths.filter((p) => p !== path)].slice(0, MAX_RECENT_WORKSPACES),
        }));
      },

      clearWorkspace: () => {
        const previous = get().currentPath;
        if (previous !== null) revokePathAccess(previous);
        set({ currentPath: null });
      },
    }),
    {
      name: WORKSPACE_STORAGE_KEY,
      version: WORKSPACE_VERSION,
      storage: workspaceStorage,
      partialize: (s) => ({ recentPaths: s.recentPaths }),
      merge: (persisted, current) => ({ ...current, currentPath: null, recentPaths: restoreRecentPaths(persisted) }),
    },
  ),
);
