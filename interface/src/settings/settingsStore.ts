// The settings store: configured model services with their models and keys,
// the active model, auxiliary services and every user setting, with the view
// state around them. Persisted under "tarnix-settings"; API keys stay in
// memory and in the host's secret store.
import { produce } from "immer";
import { create } from "zustand";
import { persist, type PersistStorage, type StorageValue } from "zustand/middleware";
import { immer } from "zustand/middleware/immer";
import { initLocaleSetting, setLocaleSetting } from "../i18n";
import { reconcileActiveProvider } from "./helpers";
import { SETTINGS_VERSION, migrateSettings } from "./migrations";
import { readStoredRecord, removeStoredRecord, writeStoredRecord } from "../storage/storedRecords";
import {
  SETTINGS_KEYS,
  SETTINGS_STORAGE_KEY,
  defaultSettings,
  initialRuntimeState,
  keyedEntries,
  mergeRestored,
  storedRecord,
} from "./record";
import {
  clearAllSecrets,
  deleteSecret,
  forgetRestoredKey,
  isSecretStoreAbsent,
  leavePlaintextFallback,
  listFailedSecrets,
  noteRestoredKey,
  readSecret,
  reportSecretFailure,
  restoredKeyNames,
  secretKeyNames,
  storeSecretOrDelete,
  touchKey,
  watchTouches,
  writeSecret,
} from "./secrets";
import type { ModelProvider, SettingsState, SettingsStore } from "./types";

export * from "./types";
export { PROVIDER_CONFIGS, buildDefaultProviders } from "./providers";
export type { BuiltinProviderId } from "./providers";
export { getModelCapabilities, getModelCapabilityTags } from "./capabilities";
export {
  getActiveApiKey,
  getActiveProvider,
  getEffectiveModel,
  providerRequiresApiKey,
  reconcileActiveProvider,
  resolveAgentTarget,
} from "./helpers";
export {
  clearAllSecrets,
  deleteSecret,
  listFailedSecrets,
  readSecret,
  secretKeyNames,
  writeSecret,
} from "./secrets";
export { SETTINGS_VERSION } from "./migrations";
export { SETTINGS_STORAGE_KEY } from "./record";

// ------------------------------------------------------------ web storage

/** Web storage that never throws: an unreadable record leaves the defaults in place. */
const settingsStorage: PersistStorage<SettingsState> = {
  getItem(name) {
    const record = readStoredRecord(name, {
      unreadable: (error) => console.warn("[settingsStore] could not read the stored settings:", error),
      notJson: () =>
        console.warn("[settingsStore] the stored settings are not valid JSON; starting from the defaults"),
      noState: () =>
        console.warn("[settingsStore] the stored settings have no settings object; starting from the defaults"),
    });
    return record as StorageValue<SettingsState> | null;
  },
  setItem(name, value) {
    writeStoredRecord(name, value, (error) => console.warn("[settingsStore] could not write the settings:", error));
  },
  removeItem: removeStoredRecord,
};

/** Restore: the restored settings over the defaults, restored keys noted, view state reset. */
function restore(persisted: unknown, current: SettingsStore): SettingsStore {
  const defaults = {} as Record<string, unknown>;
  for (const key of SETTINGS_KEYS) defaults[key] = current[key];
  const settings = mergeRestored(persisted, defaults as unknown as SettingsState);
  for (const [name, key] of keyedEntries(settings)) {
    if (key.trim() !== "") noteRestoredKey(name, key);
  }
  initLocaleSetting(settings.language);
  const runtime = initialRuntimeState();
  const next: SettingsStore = {
    ...current,
    ...settings,
    activeSystemTab: runtime.activeSystemTab,
    activeAutomationTab: runtime.activeAutomationTab,
    activeToolboxTab: runtime.activeToolboxTab,
    toolboxSearchQuery: runtime.toolboxSearchQuery,
    installingItem: runtime.installingItem,
    viewMode: runtime.viewMode,
  };
  return produce(next, (draft) => {
    reconcileActiveProvider(draft);
  });
}

// ------------------------------------------------------------------ store

function makeProviderId(): string {
  let random = "";
  for (let i = 0; i < 6; i++) random += Math.floor(Math.random() * 36).toString(36);
  return Date.now().toString(36) + random;
}

const firstModel = (p: ModelProvider) => ({ providerId: p.id, modelId: p.models[0]?.id ?? "" });

export const useSettingsStore = create<SettingsStore>()(
  persist(
    immer((set, get) => {
      const setter =
        <K extends keyof SettingsStore>(key: K) =>
        (value: SettingsStore[K]) =>
          set({ [key]: value } as Partial<SettingsStore>);

      return {
        ...defaultSettings(),
        ...initialRuntimeState(),

        addProvider(fields) {
          const id = makeProviderId();
          const name = secretKeyNames.provider(id);
          const apiKey = (fields.apiKey ?? "").trim();
          touchKey(name);
          set((s) => {
            const noneEnabled = !s.providers.some((p) => p.enabled);
            const provider: ModelProvider = {
              ...fields,
              id,
              baseUrl: (fields.baseUrl ?? "").trim(),
              apiKey,
              status: "unchecked",
              sortOrder: s.providers.length,
            };
            s.providers.push(provider);
            if (noneEnabled && provider.enabled && provider.models.length > 0) {
              s.activeModel = firstModel(provider);
            }
          });
          storeSecretOrDelete(name, apiKey, `addProvider(${id})`);
          return id;
        },

        updateProvider(id, patch) {
          if (!get().providers.some((p) => p.id === id)) return;
          const changes: Partial<ModelProvider> = { ...patch };
          delete changes.id;
          if (typeof changes.baseUrl === "string") changes.baseUrl = changes.baseUrl.trim();
          const keyChanged = Object.prototype.hasOwnProperty.call(patch, "apiKey");
          const name = secretKeyNames.provider(id);
          if (keyChanged) {
            changes.apiKey = (changes.apiKey ?? "").trim();
            touchKey(name);
          }
          set((s) => {
            const provider = s.providers.find((p) => p.id === id);
            if (provider) Object.assign(provider, changes);
          });
          if (keyChanged) storeSecretOrDelete(name, changes.apiKey ?? "", `updateProvider(${id})`);
        },

        removeProvider(id) {
          if (!get().providers.some((p) => p.id === id)) return;
          const name = secretKeyNames.provider(id);
          touchKey(name);
          set((s) => {
            const wasActive = s.activeModel.providerId === id;
            s.providers = s.providers.filter((p) => p.id !== id);
            if (!wasActive) return;
            const next = s.providers.find((p) => p.enabled);
            if (next) s.activeModel = firstModel(next);
          });
          if (isSecretStoreAbsent()) return;
          deleteSecret(name).catch((error: unknown) =>
            reportSecretFailure(`[secrets] removeProvider(${id}) failed:`, error),
          );
        },

        toggleProvider(id) {
          set((s) => {
            const provider = s.providers.find((p) => p.id === id);
            if (provider) provider.enabled = !provider.enabled;
          });
        },

        reorderProviders(ids) {
          set((s) => {
            for (const provider of s.providers) provider.sortOrder = ids.indexOf(provider.id);
          });
        },

        setProviderStatus(id, status, message, latency) {
          set((s) => {
            const provider = s.providers.find((p) => p.id === id);
            if (!provider) return;
            provider.status = status;
            provider.statusMessage = message;
            provider.statusLatency = latency;
            provider.lastChecked = Date.now();
          });
        },

        selectModel(providerId, modelId) {
          set((s) => {
            s.activeModel = { providerId, modelId };
            const others = s.recentModels.filter(
              (r) => r.providerId !== providerId || r.modelId !== modelId,
            );
            s.recentModels = [{ providerId, modelId }, ...others].slice(0, 5);
          });
        },

        toggleFavorite(providerId, modelId) {
          set((s) => {
            const index = s.favoriteModels.findIndex(
              (r) => r.providerId === providerId && r.modelId === modelId,
            );
            if (index >= 0) s.favoriteModels.splice(index, 1);
            else s.favoriteModels.push({ providerId, modelId });
          });
        },

        addModelToProvider(id, model) {
          set((s) => {
            s.providers.find((p) => p.id === id)?.models.push(model);
          });
        },

        removeModelFromProvider(id, modelId) {
          set((s) => {
            const provider = s.providers.find((p) => p.id === id);
            if (provider) provider.models = provider.models.filter((m) => m.id !== modelId);
          });
        },

        setProviderModels(id, models) {
          set((s) => {
            const provider = s.providers.find((p) => p.id === id);
            if (provider) provider.models = models;
          });
        },

        setAuxiliaryWebSearch(settings) {
          touchKey(secretKeyNames.auxWebSearch);
          const value = settings && {
            ...settings,
            apiKey: (settings.apiKey ?? "").trim(),
            baseUrl: (settings.baseUrl ?? "").trim(),
          };
          set((s) => {
            if (value) s.auxiliaryServices.webSearch = value;
            else delete s.auxiliaryServices.webSearch;
          });
          storeSecretOrDelete(secretKeyNames.auxWebSearch, value?.apiKey ?? "", "setAuxiliaryWebSearch");
        },

        setAuxiliaryImageGen(settings) {
          touchKey(secretKeyNames.auxImageGen);
          const value = settings && {
            ...settings,
            apiKey: (settings.apiKey ?? "").trim(),
            baseUrl: (settings.baseUrl ?? "").trim(),
          };
          set((s) => {
            if (value) s.auxiliaryServices.imageGen = value;
            else delete s.auxiliaryServices.imageGen;
          });
          storeSecretOrDelete(secretKeyNames.auxImageGen, value?.apiKey ?? "", "setAuxiliaryImageGen");
        },

        async clearAllStoredKeys() {
          const names = [
            ...get().providers.map((p) => secretKeyNames.provider(p.id)),
            secretKeyNames.auxWebSearch,
            secretKeyNames.auxImageGen,
          ];
          for (const name of [...names, ...restoredKeyNames()]) touchKey(name);
          if (!isSecretStoreAbsent()) {
            try {
              await clearAllSecrets(names);
            } catch (error) {
              reportSecretFailure("[secrets] clearAll backend failed:", error);
            }
          }
          set((s) => {
            for (const provider of s.providers) provider.apiKey = "";
            if (s.auxiliaryServices.webSearch) s.auxiliaryServices.webSearch.apiKey = "";
            if (s.auxiliaryServices.imageGen) s.auxiliaryServices.imageGen.apiKey = "";
            s.failedSecretKeys = [];
          });
        },

        setLanguage(language) {
          setLocaleSetting(language);
          set({ language });
        },

        openSystemSettings(tab) {
          set((s) => {
            s.viewMode = "settings";
            if (tab !== undefined) s.activeSystemTab = tab;
          });
        },
        closeSystemSettings: () => set({ viewMode: "chat" }),
        openAutomation: (tab) => set({ viewMode: "automation", activeAutomationTab: tab ?? "schedule" }),
        closeAutomation: () => set({ viewMode: "chat" }),
        openToolbox: (tab) =>
          set({ viewMode: "toolbox", activeToolboxTab: tab ?? "skills", toolboxSearchQuery: "" }),
        closeToolbox: () => set({ viewMode: "chat", installingItem: null, toolboxSearchQuery: "" }),
        setActiveToolboxTab: (tab) => set({ activeToolboxTab: tab, toolboxSearchQuery: "" }),
        toggleSidebar: () => set((s) => void (s.sidebarCollapsed = !s.sidebarCollapsed)),
        toggleRightPanel: () => set((s) => void (s.rightPanelCollapsed = !s.rightPanelCollapsed)),

        toggleSkillEnabled(name) {
          set((s) => {
            s.disabledSkills = toggled(s.disabledSkills, name);
          });
        },
        toggleAgentEnabled(name) {
          set((s) => {
            s.disabledAgents = toggled(s.disabledAgents, name);
          });
        },
        autoDisableProjectSkills(names) {
          const known = new Set(get().disabledSkills);
          const added = [...new Set(names)].filter((n) => !known.has(n));
          if (added.length === 0) return;
          set((s) => {
            s.disabledSkills.push(...added);
          });
        },

        setProactivity: (proactivity) => set((s) => void (s.soul.proactivity = proactivity)),
        setDraftsOnboardingShown: (shown) => set((s) => void (s.soul.draftsOnboardingShown = shown)),
        setContentGuardEnabled: (enabled) => set((s) => void (s.safety.enableContentGuard = enabled)),

        setTheme: setter("theme"),
        setRightPanelCollapsed: setter("rightPanelCollapsed"),
        setAgentMaxTurns: setter("agentMaxTurns"),
        setMaxOutputTokens: setter("maxOutputTokens"),
        setContextWindowSize: setter("contextWindowSize"),
        setActiveSystemTab: setter("activeSystemTab"),
        setActiveAutomationTab: setter("activeAutomationTab"),
        setToolboxSearchQuery: setter("toolboxSearchQuery"),
        setInstallingItem: setter("installingItem"),
        setViewMode: setter("viewMode"),
        setSandboxEnabled: setter("sandboxEnabled"),
        setNetworkIsolationEnabled: setter("networkIsolationEnabled"),
        setNetworkWhitelist: setter("networkWhitelist"),
        setAllowPrivateNetworks: setter("allowPrivateNetworks"),
        setCloseAction: setter("closeAction"),
        setUpdateInfo: setter("updateInfo"),
        setUpdateChecking: setter("updateChecking"),
        setLastUpdateCheck: setter("lastUpdateCheck"),
        setUpdateDownloadProgress: setter("updateDownloadProgress"),
        setUpdateInstalling: setter("updateInstalling"),
        setUserNickname: setter("userNickname"),
        setUserAvatar: setter("userAvatar"),
        setGuideShown: setter("guideShown"),
        setBehaviorSensorEnabled: setter("behaviorSensorEnabled"),
        setComputerUseEnabled: setter("computerUseEnabled"),
        setSoulInitialized: setter("soulInitialized"),
        setHasRunSensitiveAudit_v015: setter("hasRunSensitiveAudit_v015"),
        setShouldRunMemoryAudit: setter("shouldRunMemoryAudit"),
        setPermissionMode: setter("permissionMode"),
      };
    }),
    {
      name: SETTINGS_STORAGE_KEY,
      version: SETTINGS_VERSION,
      storage: settingsStorage,
      partialize: (s) => storedRecord(s),
      migrate: (persisted, version) => migrateSettings(persisted, version) as unknown as SettingsState,
      merge: (persisted, current) => restore(persisted, current),
    },
  ),
);

function toggled(list: string[], name: string): string[] {
  return list.includes(name) ? list.filter((n) => n !== name) : [...list, name];
}

/** Rewrites the stored record from the current state without notifying anyone. */
function rewriteRecord(): void {
  useSettingsStore.setState((s) => s);
}

// ------------------------------------------------------- secret bootstrap

/**
 * Reads every key back from the secret store into memory and moves into it
 * the keys an earlier version left in web storage. Run once after start;
 * never rejects. Keys the user changes while it runs are left as the user
 * set them.
 */
export async function bootstrapSecrets(): Promise<void> {
  const watch = watchTouches();
  try {
    await runBootstrap(watch.touched);
  } catch (error) {
    console.warn("[secrets] bootstrap failed:", error);
  } finally {
    watch.stop();
  }
}

async function runBootstrap(touched: ReadonlySet<string>): Promise<void> {
  if (isSecretStoreAbsent()) return;

  // 1. Read every key name at once.
  const snapshot = useSettingsStore.getState();
  const providerNames = snapshot.providers.map((p) => secretKeyNames.provider(p.id));
  let values: Array<string | null>;
  try {
    values = await Promise.all(
      [...providerNames, secretKeyNames.auxWebSearch, secretKeyNames.auxImageGen].map(readSecret),
    );
  } catch (error) {
    reportSecretFailure("[secrets] bootstrap read failed, staying in plaintext-fallback mode:", error);
    return;
  }

  // 2. What the store holds.
  const held = new Map<string, string>();
  providerNames.forEach((name, i) => {
    const value = values[i];
    if (value) held.set(name, value);
  });
  const webSearchValue = values[providerNames.length] ?? null;
  const imageGenValue = values[providerNames.length + 1] ?? null;
  if (webSearchValue) held.set(secretKeyNames.auxWebSearch, webSearchValue);
  if (imageGenValue) held.set(secretKeyNames.auxImageGen, imageGenValue);

  // 3. Keys in memory that the store lacks go into it; each leaves web
  // storage as soon as the store has accepted it.
  const current = useSettingsStore.getState();
  const backfills: Array<Promise<void>> = [];
  for (const [name, key] of keyedEntries(current)) {
    if (touched.has(name) || held.has(name) || key.trim() === "") continue;
    backfills.push(
      writeSecret(name, key.trim()).then(() => {
        if (touched.has(name)) return;
        forgetRestoredKey(name);
        rewriteRecord();
      }),
    );
  }
  const results = await Promise.allSettled(backfills);
  const failure = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
  if (failure) {
    reportSecretFailure("[secrets] backfill failed, staying in plaintext-fallback mode:", failure.reason);
  } else if (backfills.length > 0) {
    console.log(`[secrets] migrated ${backfills.length} legacy plaintext key(s) to encrypted store`);
  }

  // 4. Entries the host could not decrypt.
  let failedKeys: string[] = [];
  try {
    failedKeys = await listFailedSecrets();
    if (failedKeys.length > 0) console.warn("[secrets] decrypt failed for keys:", failedKeys);
  } catch (error) {
    reportSecretFailure("[secrets] listFailedSecrets failed:", error);
  }

  // 5 and 6. One change of the store; untouched keys take the store's values.
  for (const name of held.keys()) {
    if (!touched.has(name)) forgetRestoredKey(name);
  }
  if (!failure) leavePlaintextFallback();
  const take = (name: string) => (touched.has(name) ? undefined : held.get(name));
  useSettingsStore.setState((s) => {
    for (const provider of s.providers) {
      const value = take(secretKeyNames.provider(provider.id));
      if (value !== undefined) provider.apiKey = value;
    }
    const webSearch = take(secretKeyNames.auxWebSearch);
    if (s.auxiliaryServices.webSearch && webSearch !== undefined) s.auxiliaryServices.webSearch.apiKey = webSearch;
    const imageGen = take(secretKeyNames.auxImageGen);
    if (s.auxiliaryServices.imageGen && imageGen !== undefined) s.auxiliaryServices.imageGen.apiKey = imageGen;
    s.failedSecretKeys = failedKeys;
  });
}
