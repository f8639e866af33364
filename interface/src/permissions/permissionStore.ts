/**
 * The user's answers to file-access requests and how long they last. "once"
 * and "session" grants live in memory; "24h" and "always" grants are saved
 * under "tarnix-permissions" and registered again in the path rules at the
 * next start (expired ones are dropped). Every grant also opens its path in
 * the path rules, for its own capabilities and its own lifetime.
 */

import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { formatPlural, getStrings, resolveLocale } from "../i18n";
import { isRecord, readStoredRecord, removeStoredRecord, writeStoredRecord } from "../storage/storedRecords";
import { useToastStore } from "../toasts/toastStore";
import { allowFsPath, isWithin, normalizeFsPath, onOnceGrantUsed, revokePathAccess } from "./pathSafety";

export const PERMISSIONS_STORAGE_KEY = "tarnix-permissions";
export const PERMISSIONS_VERSION = 1;

/** How long an unanswered request waits before it is refused. */
export const APPROVAL_TIMEOUT_MS = 60_000;

const DAY_MS = 24 * 60 * 60 * 1000;

export type GrantCapability = "read" | "write" | "execute";
export type GrantDuration = "once" | "session" | "24h" | "always";

export interface PermissionGrant {
  /** Normalised: "/" separators, no repeated or trailing "/", no "." or "..". */
  path: string;
  grantedAt: number;
  /** grantedAt + 24 h for "24h", else null. */
  expiresAt: number | null;
  capabilities: GrantCapability[];
  duration: GrantDuration;
}

export interface PendingPermissionRequest {
  type: string;
  path: string;
  resolve(granted: boolean): void;
  timer: ReturnType<typeof setTimeout>;
}

export interface PermissionState {
  /** "24h" and "always" grants by path; the only part that is saved. */
  persistedGrants: Record<string, PermissionGrant>;
  /** "once" and "session" grants by path. */
  sessionGrants: Record<string, PermissionGrant>;
  pendingRequest: PendingPermissionRequest | null;
}

export interface PermissionStore extends PermissionState {
  grantPermission(path: string, capabilities: GrantCapability[], duration: GrantDuration): void;
  /** Whether a lasting grant for the path or a folder above it holds the capability. */
  hasPermission(path: string, capability: GrantCapability): boolean;
  revokePermission(path: string): void;
  clearSessionGrants(): void;
  cleanupExpired(): void;
  /** A one-slot request: "workspace" needs read, "file-write" write, anything else execute. */
  requestPermission(type: string, path: string): Promise<boolean>;
  resolvePending(granted: boolean): void;
}

// ------------------------------------------------------------------ notices

/** The toast that tells the user an approval was refused because nobody answered it. */
export function announceApprovalTimeout(): void {
  const strings = getStrings().permission;
  useToastStore.getState().addToast({
    type: "info",
    title: strings.timeoutTitle,
    message: formatPlural(strings.timeoutMessage, APPROVAL_TIMEOUT_MS / 60_000, resolveLocale(), { minutes: APPROVAL_TIMEOUT_MS / 60_000 }),
    duration: 10_000,
  });
}

// ------------------------------------------------------------------ grants

const CAPABILITIES: readonly GrantCapability[] = ["read", "write", "execute"];
const DURATIONS: readonly GrantDuration[] = ["once", "session", "24h", "always"];

const isPersisted = (duration: GrantDuration) => duration === "24h" || duration === "always";
const isExpired = (grant: PermissionGrant, now: number) => grant.expiresAt !== null && grant.expiresAt <= now;

/** Opens the grant's path in the path rules for its capabilities and lifetime. */
function register(grant: PermissionGrant): void {
  allowFsPath(grant.path, grant.capabilities, { once: grant.duration === "once", expiresAt: grant.expiresAt });
}

function restoredGrant(key: string, value: unknown): PermissionGrant | undefined {
  if (!isRecord(value) || typeof value.path !== "string" || typeof value.grantedAt !== "number") return undefined;
  const duration = value.duration;
  if (typeof duration !== "string" || !isPersisted(duration as GrantDuration)) return undefined;
  if (!Array.isArray(value.capabilities)) return undefined;
  const capabilities = value.capabilities.filter((c): c is GrantCapability => CAPABILITIES.includes(c as GrantCapability));
  if (capabilities.length === 0) return undefined;
  const expiresAt = duration === "24h" ? value.grantedAt + DAY_MS : null;
  const path = normalizeFsPath(value.path);
  if (path !== normalizeFsPath(key)) return undefined;
  return { path, grantedAt: value.grantedAt, expiresAt, capabilities, duration: duration as GrantDuration };
}

/** The saved grants that can still be used; unusable entries are named in the console and left out. */
function restorePersistedGrants(persisted: unknown, now: number): Record<string, PermissionGrant> {
  const grants: Record<string, PermissionGrant> = {};
  if (!isRecord(persisted) || persisted.persistedGrants === undefined) return grants;
  if (!isRecord(persisted.persistedGrants)) {
    console.warn("[permissions] the saved grants are not an object; starting without them");
    return grants;
  }
  let unusable = 0;
  for (const [key, value] of Object.entries(persisted.persistedGrants)) {
    const grant = restoredGrant(key, value);
    if (!grant) unusable++;
    else if (!isExpired(grant, now)) grants[grant.path] = grant;
  }
  if (unusable > 0) console.warn(`[permissions] ${unusable} saved grant(s) are unusable; left out`);
  return grants;
}

const permissionStorage: PersistStorage<Pick<PermissionState, "persistedGrants">> = {
  getItem(name) {
    const record = readStoredRecord(name, {
      unreadable: (error) => console.warn("[permissions] could not read the saved grants:", error),
      notJson: () => console.warn("[permissions] the saved grants are not valid JSON; starting without them"),
      noState: () => console.warn("[permissions] the saved grants have no state; starting without them"),
    });
    return record as StorageValue<Pick<PermissionState, "persistedGrants">> | null;
  },
  setItem(name, value) {
    writeStoredRecord(name, value, (error) => console.warn("[permissions] could not save the grants:", error));
  },
  removeItem: removeStoredRecord,
};

/**
 * A grant that covers the path (its own path or a folder above it) with the
 * capability: unexpired saved grants and the session's grants, a session
 * grant taking the place of a saved one for the same path.
 */
export function findCoveringGrant(
  state: Pick<PermissionState, "persistedGrants" | "sessionGrants">,
  path: string,
  capability: GrantCapability,
): PermissionGrant | null {
  const now = Date.now();
  const merged = new Map<string, PermissionGrant>();
  for (const grant of Object.values(state.persistedGrants)) if (!isExpired(grant, now)) merged.set(grant.path, grant);
  // A one-use grant belongs to the access it was given for and covers nothing else.
  for (const grant of Object.values(state.sessionGrants)) if (grant.duration !== "once") merged.set(grant.path, grant);
  const asked = normalizeFsPath(path);
  for (const grant of merged.values()) {
    if (grant.capabilities.includes(capability) && isWithin(asked, grant.path)) return grant;
  }
  return null;
}

function withoutKey(map: Record<string, PermissionGrant>, key: string): Record<string, PermissionGrant> {
  const next = { ...map };
  delete next[key];
  return next;
}

export const usePermissionStore = create<PermissionStore>()(
  persist(
    (set, get) => ({
      persistedGrants: {},
      sessionGrants: {},
      pendingRequest: null,

      grantPermission: (path, capabilities, duration) => {
        if (!DURATIONS.includes(duration)) throw new Error(`Unknown grant duration: ${String(duration)}`);
        const grantedAt = Date.now();
        const grant: PermissionGrant = {
          path: normalizeFsPath(path),
          grantedAt,
          expiresAt: duration === "24h" ? grantedAt + DAY_MS : null,
          capabilities: CAPABILITIES.filter((c) => capabilities.includes(c)),
          duration,
        };
        register(grant);
        if (isPersisted(duration)) set((s) => ({ persistedGrants: { ...s.persistedGrants, [grant.path]: grant } }));
        else set((s) => ({ sessionGrants: { ...s.sessionGrants, [grant.path]: grant } }));
      },

      hasPermission: (path, capability) => findCoveringGrant(get(), path, capability) !== null,

      revokePermission: (path) => {
        const key = normalizeFsPath(path);
        set((s) => ({ persistedGrants: withoutKey(s.persistedGrants, key), sessionGrants: withoutKey(s.sessionGrants, key) }));
        revokePathAccess(key);
      },

      clearSessionGrants: () => set({ sessionGrants: {} }),

      cleanupExpired: () => {
        const now = Date.now();
        const grants = get().persistedGrants;
        if (!Object.values(grants).some((g) => isExpired(g, now))) return;
        set({ persistedGrants: Object.fromEntries(Object.entries(grants).filter(([, g]) => !isExpired(g, now))) });
      },

      requestPermission: (type, path) => {
        const capability: GrantCapability = type === "workspace" ? "read" : type === "file-write" ? "write" : "execute";
        if (get().hasPermission(path, capability)) return Promise.resolve(true);
        const displaced = get().pendingRequest;
        if (displaced) {
          clearTimeout(displaced.timer);
          displaced.resolve(false);
        }
        return new Promise<boolean>((resolve) => {
          const timer = setTimeout(() => {
            if (get().pendingRequest?.timer !== timer) return;
            set({ pendingRequest: null });
            resolve(false);
            announceApprovalTimeout();
          }, APPROVAL_TIMEOUT_MS);
          set({ pendingRequest: { type, path, resolve, timer } });
        });
      },

      resolvePending: (granted) => {
        const pending = get().pendingRequest;
        if (!pending) return;
        clearTimeout(pending.timer);
        set({ pendingRequest: null });
        pending.resolve(granted);
      },
    }),
    {
      name: PERMISSIONS_STORAGE_KEY,
      version: PERMISSIONS_VERSION,
      storage: permissionStorage,
      partialize: (s) => ({ persistedGrants: s.persistedGrants }),
      merge: (persisted, current) => ({ ...current, persistedGrants: restorePersistedGrants(persisted, Date.now()) }),
      onRehydrateStorage: () => (state) => {
        for (const grant of Object.values(state?.persistedGrants ?? {})) register(grant);
      },
    },
  ),
);

// A one-use grant that has been used is gone from the store too.
onOnceGrantUsed((path) => {
  const grant = usePermissionStore.getState().sessionGrants[path];
  if (grant?.duration !== "once") return;
  usePermissionStore.setState((s) => ({ sessionGrants: withoutKey(s.sessionGrants, path) }));
});
