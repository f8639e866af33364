// The user's MCP servers ("connectors"): their configurations, persisted as
// "tarnix-mcp-store", and their live state mirrored from the connection
// manager for the pages.
//
// Secrets: the values of a server's `env` and `headers` live in the host's
// secret store under "mcp:{name}", as the JSON text {"env": {...},
// "headers": {...}}; web storage keeps only their names (each with the
// empty text). `loadMcpSecrets` reads them back into memory before the
// enabled servers are connected, and moves into the secret store any
// values an earlier version left in web storage; those stay in web storage
// until the secret store has taken them. Without a usable secret store, new
// values live in memory only.

import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
// The settings' first migration may move old servers into this store's record: it runs first.
import "../settings/settingsStore";
import { deleteSecret, isSecretStoreAbsent, readSecret, reportSecretFailure, writeSecret } from "../settings/secrets";
import { isRecord, readStoredRecord, removeStoredRecord, writeStoredRecord } from "../storage/storedRecords";
import { McpConnectCancelledError, mcpManager } from "./manager";
import { InvalidMcpServerNameError, mcpServerNameError } from "./names";
import type { McpConfigOrigin, McpServerConfig, McpServerEntry } from "./types";
import { errorMessage } from "../base/errors";

export const MCP_STORE_NAME = "tarnix-mcp-store";
export const MCP_STORE_VERSION = 2;

/** The secret-store key of a server's env and header values. */
export const mcpSecretKey = (name: string) => `mcp:${name}`;

/** Present in a new store, added to older ones by the migration. */
export const PRESEEDED_MCP_SERVERS: readonly McpServerConfig[] = [
  { name: "gitnexus", command: "npx", args: ["-y", "gitnexus@latest", "mcp"], env: {}, enabled: false, timeout: 60000 },
];

export interface McpStoreState {
  servers: Record<string, McpServerEntry>;
  isLoading: boolean;
  /** Adds or replaces a server; throws `InvalidMcpServerNameError` for a name that cannot be used. */
  addServer(config: McpServerConfig): void;
  removeServer(name: string): void;
  /**
   * Merges the given fields into the server's configuration. A field given
   * with the value undefined is removed; a map given (even empty) replaces
   * the old one, so `{ env: {} }` clears every variable.
   */
  updateServer(name: string, changes: Partial<McpServerConfig>): void;
  connectServer(name: string): Promise<void>;
  disconnectServer(name: string): Promise<void>;
  clearServerError(name: string): void;
  refreshStatus(): Promise<void>;
  syncFromManager(): void;
  toggleServerEnabled(name: string): void;
  connectAllEnabled(): Promise<void>;
}

type Stored = Pick<McpStoreState, "servers">;

// ---------------------------------------------------------------- secrets

type SecretMaps = { env: Record<string, string>; headers: Record<string, string> };

/** Servers whose values came from web storage and are not yet in the secret store. */
const legacyValues = new Map<string, SecretMaps>();
/** Names whose values changed while `loadMcpSecrets` ran. */
let touchedWhileLoading: Set<string> | null = null;
/**
 * Names whose values in memory are the real ones: read back from the secret
 * store, given in full by `addServer` of a new name, or kept in web storage.
 * Any other name holds only the value names, so a save must not take its
 * empty texts for cleared values.
 */
const loadedSecrets = new Set<string>();
/** The pending merges of names whose values were not loaded, one after another per name. */
const secretMerges = new Map<string, Promise<void>>();

/** The server of that name; never a member every object inherits ("constructor", "toString"). */
export function entryOf(servers: Record<string, McpServerEntry>, name: string): McpServerEntry | undefined {
  return Object.hasOwn(servers, name) ? servers[name] : undefined;
}

const hasValues = (map: Record<string, string> | undefined) => Object.values(map ?? {}).some((v) => v !== "");

function secretMapsOf(config: McpServerConfig): SecretMaps {
  return { env: { ...(config.env ?? {}) }, headers: { ...(config.headers ?? {}) } };
}

function parseSecretMaps(text: string): SecretMaps | null {
  try {
    const parsed: unknown = JSON.parse(text);
    if (!isRecord(parsed)) return null;
    return { env: stringMap(parsed.env) ?? {}, headers: stringMap(parsed.headers) ?? {} };
  } catch {
    return null;
  }
}

/** The given names with their given values; a name given the empty text keeps its stored value. */
function mergeSecretMaps(stored: SecretMaps, given: SecretMaps): SecretMaps {
  const merge = (old: Record<string, string>, now: Record<string, string>) =>
    Object.fromEntries(Object.entries(now).map(([key, value]) => [key, value !== "" ? value : Object.hasOwn(old, key) ? old[key]! : ""]));
  return { env: merge(stored.env, given.env), headers: merge(stored.headers, given.headers) };
}

const writeOrDelete = (key: string, maps: SecretMaps | null) =>
  maps && (hasValues(maps.env) || hasValues(maps.headers)) ? writeSecret(key, JSON.stringify(maps)) : deleteSecret(key);

/**
 * Saves (or, with null, deletes) the server's values in the secret store;
 * never waited for, never rejects. For a name whose values were never read
 * back, the stored values are read first and only the given non-empty
 * values replace them; the names left out are removed.
 */
function storeSecrets(name: string, maps: SecretMaps | null): void {
  legacyValues.delete(name);
  touchedWhileLoading?.add(name);
  if (isSecretStoreAbsent()) return;
  const key = mcpSecretKey(name);
  const failed = (error: unknown) => reportSecretFailure(`[secrets] MCP values of ${name} failed:`, error);
  const merge = async (maps: SecretMaps) => {
    const text = await readSecret(key);
    const merged = mergeSecretMaps((text !== null && parseSecretMaps(text)) || { env: {}, headers: {} }, maps);
    await writeOrDelete(key, merged);
    loadedSecrets.add(name);
    useMcpStore.setState((s) => {
      const entry = entryOf(s.servers, name);
      if (!entry) return {};
      const config = { ...entry.config };
      // Only the names the configuration still has take the values back.
      const fill = (now: Record<string, string> | undefined, values: Record<string, string>) =>
        now && Object.fromEntries(Object.entries(now).map(([k, v]) => [k, v === "" && Object.hasOwn(values, k) ? values[k]! : v]));
      if (config.env) config.env = fill(config.env, merged.env)!;
      if (config.headers) config.headers = fill(config.headers, merged.headers)!;
      return { servers: { ...s.servers, [name]: { ...entry, config } } };
    });
  };
  if (maps === null) loadedSecrets.delete(name);
  const run = maps === null || loadedSecrets.has(name) ? () => writeOrDelete(key, maps) : () => merge(maps);
  // After any save of this name still under way, so that a merge never writes over a later save.
  const next = (secretMerges.get(name) ?? Promise.resolve()).then(run).catch(failed);
  secretMerges.set(name, next);
  void next.then(() => {
    if (secretMerges.get(name) === next) secretMerges.delete(name);
  });
}

function stringMap(value: unknown): Record<string, string> | undefined {
  if (!isRecord(value)) return undefined;
  const map: Record<string, string> = {};
  for (const [key, item] of Object.entries(value)) if (typeof item === "string") map[key] = item;
  return map;
}

const namesOnly = (map: Record<string, string> | undefined) =>
  map === undefined ? undefined : Object.fromEntries(Object.keys(map).map((key) => [key, ""]));

/** The configuration as web storage keeps it: value names only, unless the values wait to be moved. */
function storedConfig(config: McpServerConfig): McpServerConfig {
  if (legacyValues.has(config.name)) return { ...config };
  const out: McpServerConfig = { ...config };
  if (config.env) out.env = namesOnly(config.env)!;
  if (config.headers) out.headers = namesOnly(config.headers)!;
  return out;
}

// ------------------------------------------------------------ restoring

const ORIGINS: readonly McpConfigOrigin[] = ["user", "catalog", "import", "template"];

/** A saved configuration as it can be used, or null. */
function configFromRecord(name: string, value: unknown): McpServerConfig | null {
  if (!isRecord(value)) return null;
  const config: McpServerConfig = { name };
  if (value.transport === "stdio" || value.transport === "http") config.transport = value.transport;
  if (typeof value.command === "string") config.command = value.command;
  if (Array.isArray(value.args)) config.args = value.args.filter((a): a is string => typeof a === "string");
  const env = stringMap(value.env);
  if (env) config.env = env;
  if (typeof value.url === "string") config.url = value.url;
  const headers = stringMap(value.headers);
  if (headers) config.headers = headers;
  if (typeof value.enabled === "boolean") config.enabled = value.enabled;
  if (typeof value.timeout === "number" && Number.isFinite(value.timeout) && value.timeout > 0) config.timeout = value.timeout;
  if (ORIGINS.includes(value.origin as McpConfigOrigin)) config.origin = value.origin as McpConfigOrigin;
  if (Array.isArray(value.allowedEnvVars)) config.allowedEnvVars = value.allowedEnvVars.filter((a): a is string => typeof a === "string");
  return config;
}

function restoreServers(persisted: unknown): Record<string, McpServerEntry> {
  if (!isRecord(persisted) || !isRecord(persisted.servers)) return {};
  const servers: Array<[string, McpServerEntry]> = [];
  for (const [name, value] of Object.entries(persisted.servers)) {
    const config = configFromRecord(name, isRecord(value) ? value.config : undefined);
    if (!config) {
      console.warn(`[MCP] The saved server "${name}" is damaged and was left out`);
      continue;
    }
    if (hasValues(config.env) || hasValues(config.headers)) {
      legacyValues.set(name, secretMapsOf(config));
      loadedSecrets.add(name);
    }
    servers.push([name, { config, status: "disconnected", tools: [] }]);
  }
  return Object.fromEntries(servers);
}

function preseededEntries(): Record<string, McpServerEntry> {
  return Object.fromEntries(PRESEEDED_MCP_SERVERS.map((c) => [c.name, { config: structuredClone(c), status: "disconnected" as const, tools: [] }]));
}

/** Version 1 and older gain each pre-seeded server they lack. */
function migrate(persisted: unknown, version: number): Stored {
  const state = isRecord(persisted) ? { ...persisted } : {};
  const servers = isRecord(state.servers) ? { ...state.servers } : {};
  if (version < 2) {
    for (const config of PRESEEDED_MCP_SERVERS) {
      if (!Object.prototype.hasOwnProperty.call(servers, config.name)) {
        servers[config.name] = { config: structuredClone(config), status: "disconnected", tools: [] };
      }
    }
  }
  return { ...state, servers } as Stored;
}

const storage: PersistStorage<Stored> = {
  getItem(name) {
    const record = readStoredRecord(name, {
      unreadable: (error) => console.warn("[MCP] could not read the MCP servers:", error),
      notJson: () => console.warn("[MCP] the saved MCP servers are not valid JSON; starting without them"),
      noState: () => console.warn("[MCP] the saved MCP servers have no state; starting without them"),
    });
    if (!record) return null;
    // A record without a version (written by the settings migration) is migrated like version 0.
    return { state: record.state, version: record.version ?? 0 } as StorageValue<Stored>;
  },
  setItem(name, value) {
    writeStoredRecord(name, value, (error) => console.warn("[MCP] could not save the MCP servers:", error));
  },
  removeItem: removeStoredRecord,
};

// ---------------------------------------------------------------- store

export const useMcpStore = create<McpStoreState>()(
  persist(
    (set, get) => {
      const patch = (name: string, edit: (entry: McpServerEntry) => McpServerEntry) => {
        const entry = entryOf(get().servers, name);
        if (!entry) return;
        set((s) => ({ servers: { ...s.servers, [name]: edit(entry) } }));
      };

      return {
        servers: preseededEntries(),
        isLoading: false,

        addServer(config) {
          const refused = mcpServerNameError(config?.name);
          if (refused !== null) throw new InvalidMcpServerNameError(refused);
          const name = config.name;
          // The old live connection of this name goes first: the new configuration replaces it.
          const existed = entryOf(get().servers, name) !== undefined;
          if (mcpManager.isConnected(name) || existed) {
            mcpManager.disconnectServer(name).catch((error: unknown) => console.error(`[MCP] Failed to disconnect ${name}:`, error));
          }
          const stored: McpServerConfig = { ...config, enabled: config.enabled ?? true };
          // A new name's values are all given here; an existing one may still hold value names only.
          if (!existed && !secretMerges.has(name)) loadedSecrets.add(name);
          storeSecrets(name, secretMapsOf(stored));
          set((s) => ({ servers: { ...s.servers, [name]: { config: stored, status: "disconnected", tools: [] } } }));
        },

        removeServer(name) {
          if (!entryOf(get().servers, name)) return;
          // Also when not connected: a connect under way or a pending reconnect is cancelled.
          mcpManager.disconnectServer(name).catch((error: unknown) => console.error(`[MCP] Failed to disconnect ${name}:`, error));
          storeSecrets(name, null);
          set((s) => {
            const { [name]: _gone, ...servers } = s.servers;
            return { servers };
          });
        },

        updateServer(name, changes) {
          const entry = entryOf(get().servers, name);
          if (!entry) return;
          const config: McpServerConfig = { ...entry.config };
          for (const [key, value] of Object.entries(changes) as Array<[keyof McpServerConfig, unknown]>) {
            if (key === "name") continue;
            if (value === undefined) delete config[key];
            else (config as unknown as Record<string, unknown>)[key] = value;
          }
          if ("env" in changes || "headers" in changes) storeSecrets(name, secretMapsOf(config));
          patch(name, (e) => ({ ...e, config }));
        },

        async connectServer(name) {
          const entry = entryOf(get().servers, name);
          if (!entry) return;
          patch(name, ({ error: _e, ...e }) => ({ ...e, status: "connecting" }));
          try {
            await mcpManager.connectServer(entry.config);
            patch(name, ({ error: _e, ...e }) => ({
              ...e,
              status: "connected",
              tools: mcpManager.getServerToolDetails(name),
              lastConnectedAt: Date.now(),
            }));
          } catch (error) {
            // Disconnected, removed or replaced meanwhile: that step already set the entry.
            if (error instanceof McpConnectCancelledError) return;
            patch(name, (e) => ({ ...e, status: "error", error: errorMessage(error) }));
          }
        },

        async disconnectServer(name) {
          await mcpManager.disconnectServer(name);
          patch(name, ({ error: _e, ...e }) => ({ ...e, status: "disconnected", tools: [] }));
        },

        clearServerError(name) {
          const entry = entryOf(get().servers, name);
          if (entry?.status !== "error") return;
          patch(name, ({ error: _e, ...e }) => ({ ...e, status: "disconnected" }));
        },

        async refreshStatus() {
          set({ isLoading: true });
          try {
            get().syncFromManager();
          } finally {
            set({ isLoading: false });
          }
        },

        syncFromManager() {
          const servers = get().servers;
          let changed = false;
          const next: Array<[string, McpServerEntry]> = [];
          for (const [name, entry] of Object.entries(servers)) {
            if (mcpManager.isConnected(name)) {
              const { error: _e, ...rest } = entry;
              next.push([name, { ...rest, status: "connected", tools: mcpManager.getServerToolDetails(name) }]);
              changed = true;
            } else if (entry.status === "connected") {
              next.push([name, { ...entry, status: "disconnected", tools: [] }]);
              changed = true;
            } else {
              next.push([name, entry]);
            }
          }
          if (changed) set({ servers: Object.fromEntries(next) });
        },

        toggleServerEnabled(name) {
          patch(name, (e) => ({ ...e, config: { ...e.config, enabled: !(e.config.enabled ?? true) } }));
        },

        async connectAllEnabled() {
          const names = Object.entries(get().servers)
            .filter(([, entry]) => entry.config.enabled !== false && entry.status === "disconnected")
            .map(([name]) => name);
          await Promise.all(names.map((name) => get().connectServer(name)));
        },
      };
    },
    {
      name: MCP_STORE_NAME,
      version: MCP_STORE_VERSION,
      storage,
      partialize: (s) => ({
        servers: Object.fromEntries(
          Object.entries(s.servers).map(([name, entry]) => [name, { config: storedConfig(entry.config), status: "disconnected", tools: [] }]),
        ) as Record<string, McpServerEntry>,
      }),
      migrate: (persisted, version) => migrate(persisted, version),
      // No record: a new store, with the pre-seeded servers.
      merge: (persisted, current) => (persisted === undefined ? current : { ...current, servers: restoreServers(persisted) }),
    },
  ),
);

// ---------------------------------------------------------- secret load

let secretsLoad: Promise<void> | null = null;

/** Reads every server's values back from the secret store (once per page); never rejects. */
export function loadMcpSecrets(): Promise<void> {
  secretsLoad ??= runSecretsLoad().catch((error: unknown) => console.warn("[MCP] loading the secret values failed:", error));
  return secretsLoad;
}

async function runSecretsLoad(): Promise<void> {
  if (isSecretStoreAbsent()) return;
  const touched = new Set<string>();
  touchedWhileLoading = touched;
  try {
    const names = Object.keys(useMcpStore.getState().servers);
    const found = await Promise.all(
      names.map(async (name) => {
        try {
          return await readSecret(mcpSecretKey(name));
        } catch (error) {
          reportSecretFailure(`[secrets] reading the MCP values of ${name} failed:`, error);
          return undefined;
        }
      }),
    );
    const fills = new Map<string, SecretMaps>();
    names.forEach((name, i) => {
      const text = found[i];
      if (touched.has(name)) return;
      // Read (even as absent): the values in memory are now the real ones.
      if (text !== undefined) loadedSecrets.add(name);
      if (typeof text !== "string") return;
      try {
        const parsed: unknown = JSON.parse(text);
        if (!isRecord(parsed)) throw new Error("not an object");
        fills.set(name, { env: stringMap(parsed.env) ?? {}, headers: stringMap(parsed.headers) ?? {} });
      } catch (error) {
        console.warn(`[MCP] the secret values of ${name} are unreadable:`, error);
      }
    });
    if (fills.size > 0) {
      useMcpStore.setState((s) => {
        let servers = s.servers;
        for (const [name, maps] of fills) {
          const entry = entryOf(servers, name);
          if (!entry) continue;
          legacyValues.delete(name);
          const config = { ...entry.config };
          if (hasValues(maps.env) || config.env) config.env = { ...(config.env ?? {}), ...maps.env };
          if (hasValues(maps.headers) || config.headers) config.headers = { ...(config.headers ?? {}), ...maps.headers };
          servers = { ...servers, [name]: { ...entry, config } };
        }
        return { servers };
      });
    }

    // Values still in web storage move into the secret store, then leave web storage.
    const moves = [...legacyValues].filter(([name]) => !fills.has(name) && !touched.has(name));
    const results = await Promise.allSettled(
      moves.map(async ([name, maps]) => {
        await writeSecret(mcpSecretKey(name), JSON.stringify(maps));
        if (!touched.has(name)) legacyValues.delete(name);
      }),
    );
    const failure = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
    if (failure) reportSecretFailure("[secrets] moving the MCP values failed:", failure.reason);
    if (moves.length > 0) useMcpStore.setState((s) => ({ servers: { ...s.servers } }));
  } finally {
    touchedWhileLoading = null;
  }
}

/** Forgets the page-lifetime state of the secret load (tests). */
export function resetMcpSecretsForTests(): void {
  secretsLoad = null;
  legacyValues.clear();
  loadedSecrets.clear();
  secretMerges.clear();
  touchedWhileLoading = null;
}

// ------------------------------------------------------ start and stop

let unsubscribeSync: (() => void) | null = null;

/** Once until undone: mirrors the manager's changes into the store and connects every enabled server. */
export async function connectEnabledMcpServers(): Promise<void> {
  if (unsubscribeSync) return;
  unsubscribeSync = mcpManager.subscribe(() => useMcpStore.getState().syncFromManager());
  try {
    await loadMcpSecrets();
    await useMcpStore.getState().connectAllEnabled();
  } catch (error) {
    console.error("[MCP] Auto-connect failed:", error);
  }
}

/** Drops the mirroring (so the servers may be connected again) and closes every connection. */
export async function disconnectAllMcpServers(): Promise<void> {
  unsubscribeSync?.();
  unsubscribeSync = null;
  try {
    await mcpManager.disconnectAll();
  } catch (error) {
    console.error("[MCP] Disconnect all failed:", error);
  }
}
