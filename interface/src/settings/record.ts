// The stored record of the settings: defaults, the check of restored values
// and the record written to web storage (without keys).
import { catalogEntry, buildDefaultProviders } from "./providers";
import { isRecord } from "./migrations";
import { secretKeyNames, storedKeyFor } from "./secrets";
import type {
  ApiFormat,
  AuxiliaryServices,
  ImageGenSettings,
  ModelCapabilityTag,
  ModelProvider,
  ModelRef,
  ProviderModel,
  ProviderStatus,
  SettingsRuntimeState,
  SettingsState,
  WebSearchProviderId,
  WebSearchSettings,
} from "./types";

export const SETTINGS_STORAGE_KEY = "tarnix-settings";

export function defaultSettings(): SettingsState {
  return {
    providers: buildDefaultProviders(),
    activeModel: { providerId: "qelvor", modelId: "qwen3.6-plus" },
    recentModels: [],
    favoriteModels: [],
    auxiliaryServices: {},
    theme: "dark",
    language: "system",
    agentMaxTurns: undefined,
    maxOutputTokens: 32768,
    contextWindowSize: 200000,
    sidebarCollapsed: false,
    rightPanelCollapsed: false,
    disabledSkills: [],
    disabledAgents: [],
    sandboxEnabled: true,
    networkIsolationEnabled: false,
    networkWhitelist: [],
    allowPrivateNetworks: true,
    closeAction: "ask",
    lastUpdateCheck: 0,
    userNickname: "",
    userAvatar: "",
    guideShown: false,
    behaviorSensorEnabled: false,
    computerUseEnabled: false,
    allowSkillCommands: true,
    soulInitialized: false,
    skillRegistry: "",
    permissionMode: "default",
    soul: { proactivity: "companion", draftsOnboardingShown: false },
    safety: { enableContentGuard: true, bypass: [] },
    hasRunSensitiveAudit_v015: false,
  };
}

/** The persisted keys in the order they are written. */
export const SETTINGS_KEYS = Object.keys(defaultSettings()) as Array<keyof SettingsState>;

/** The view and session values every restore starts from. */
export function initialRuntimeState(): SettingsRuntimeState {
  return {
    activeSystemTab: "usage",
    activeAutomationTab: "schedule",
    activeToolboxTab: "skills",
    toolboxSearchQuery: "",
    installingItem: null,
    viewMode: "chat",
    updateInfo: null,
    updateChecking: false,
    updateDownloadProgress: null,
    updateInstalling: false,
    failedSecretKeys: [],
    shouldRunMemoryAudit: false,
  };
}

// ------------------------------------------------- checking restored values

const isText = (v: unknown): v is string => typeof v === "string";
const isBool = (v: unknown): v is boolean => typeof v === "boolean";
const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const oneOf =
  <T extends string>(...values: T[]) =>
  (v: unknown): v is T =>
    typeof v === "string" && (values as string[]).includes(v);

const isApiFormat = oneOf<ApiFormat>("anthropic", "openai-compatible");
const isStatus = oneOf<ProviderStatus>("unchecked", "checking", "verified", "failed");
const isTag = oneOf<ModelCapabilityTag>("vision", "thinking", "long_context");
const isWebSearchProvider = oneOf<WebSearchProviderId>("baidu", "tavily", "brave", "searxng", "bing");

function texts(v: unknown): string[] | undefined {
  return Array.isArray(v) ? v.filter(isText) : undefined;
}

function modelRef(v: unknown): ModelRef | undefined {
  if (!isRecord(v) || !isText(v.providerId) || !isText(v.modelId)) return undefined;
  return { providerId: v.providerId, modelId: v.modelId };
}

function modelRefs(v: unknown): ModelRef[] | undefined {
  if (!Array.isArray(v)) return undefined;
  return v.map(modelRef).filter((r): r is ModelRef => r !== undefined);
}

function providerModel(v: unknown): ProviderModel | undefined {
  if (!isRecord(v) || !isText(v.id)) return undefined;
  const model: ProviderModel = { id: v.id, label: isText(v.label) ? v.label : v.id };
  if (Array.isArray(v.capabilities)) model.capabilities = v.capabilities.filter(isTag);
  if (isBool(v.isCustom)) model.isCustom = v.isCustom;
  return model;
}

/** A restored provider with every member of the right type; undefined when it has no id. */
export function normalizeProvider(v: unknown, position: number): ModelProvider | undefined {
  if (!isRecord(v) || !isText(v.id) || v.id === "") return undefined;
  const catalog = catalogEntry(v.id);
  const provider: ModelProvider = {
    id: v.id,
    source: v.source === "custom" || v.source === "builtin" ? v.source : catalog ? "builtin" : "custom",
    name: isText(v.name) ? v.name : (catalog?.name ?? v.id),
    enabled: v.enabled === true,
    apiFormat: isApiFormat(v.apiFormat) ? v.apiFormat : (catalog?.format ?? "openai-compatible"),
    baseUrl: isText(v.baseUrl) ? v.baseUrl : "",
    apiKey: isText(v.apiKey) ? v.apiKey : "",
    models: Array.isArray(v.models)
      ? v.models.map(providerModel).filter((m): m is ProviderModel => m !== undefined)
      : [],
    status: isStatus(v.status) ? v.status : "unchecked",
    sortOrder: isNumber(v.sortOrder) ? v.sortOrder : position,
  };
  if (isRecord(v.capabilities)) provider.capabilities = v.capabilities as ModelProvider["capabilities"];
  if (isText(v.statusMessage)) provider.statusMessage = v.statusMessage;
  if (isNumber(v.statusLatency)) provider.statusLatency = v.statusLatency;
  if (isNumber(v.lastChecked)) provider.lastChecked = v.lastChecked;
  if (isBool(v.userAdded)) provider.userAdded = v.userAdded;
  return provider;
}

function providers(v: unknown): ModelProvider[] | undefined {
  if (!Array.isArray(v)) return undefined;
  return v.map(normalizeProvider).filter((p): p is ModelProvider => p !== undefined);
}

function webSearch(v: unknown): WebSearchSettings | undefined {
  if (!isRecord(v)) return undefined;
  return {
    provider: isWebSearchProvider(v.provider) ? v.provider : "brave",
    apiKey: isText(v.apiKey) ? v.apiKey : "",
    baseUrl: isText(v.baseUrl) ? v.baseUrl : "",
  };
}

function imageGen(v: unknown): ImageGenSettings | undefined {
  if (!isRecord(v)) return undefined;
  return {
    baseUrl: isText(v.baseUrl) ? v.baseUrl : "",
    apiKey: isText(v.apiKey) ? v.apiKey : "",
    model: isText(v.model) ? v.model : "",
  };
}

function auxiliaryServices(v: unknown): AuxiliaryServices | undefined {
  if (!isRecord(v)) return undefined;
  const aux: AuxiliaryServices = {};
  const search = webSearch(v.webSearch);
  const image = imageGen(v.imageGen);
  if (search) aux.webSearch = search;
  if (image) aux.imageGen = image;
  return aux;
}

const pick =
  <T>(test: (v: unknown) => v is T) =>
  (v: unknown): T | undefined =>
    test(v) ? v : undefined;

type Checks = { [K in keyof SettingsState]-?: (v: unknown) => SettingsState[K] | undefined };

const CHECKS: Checks = {
  providers,
  activeModel: modelRef,
  recentModels: modelRefs,
  favoriteModels: modelRefs,
  auxiliaryServices,
  theme: pick(isText),
  language: pick(oneOf("system", "zh-CN", "en-US")),
  agentMaxTurns: pick(isNumber),
  maxOutputTokens: pick(isNumber),
  contextWindowSize: pick(isNumber),
  sidebarCollapsed: pick(isBool),
  rightPanelCollapsed: pick(isBool),
  disabledSkills: texts,
  disabledAgents: texts,
  sandboxEnabled: pick(isBool),
  networkIsolationEnabled: pick(isBool),
  networkWhitelist: texts,
  allowPrivateNetworks: pick(isBool),
  closeAction: pick(oneOf("ask", "minimize", "quit")),
  lastUpdateCheck: pick(isNumber),
  userNickname: pick(isText),
  userAvatar: pick(isText),
  guideShown: pick(isBool),
  behaviorSensorEnabled: pick(isBool),
  computerUseEnabled: pick(isBool),
  allowSkillCommands: pick(isBool),
  soulInitialized: pick(isBool),
  skillRegistry: pick(isText),
  permissionMode: pick(oneOf("default", "auto", "strict")),
  soul: (v) =>
    isRecord(v)
      ? {
          proactivity: oneOf("shy", "companion", "butler")(v.proactivity) ? v.proactivity : "companion",
          draftsOnboardingShown: v.draftsOnboardingShown === true,
        }
      : undefined,
  safety: (v) =>
    isRecord(v)
      ? {
          enableContentGuard: isBool(v.enableContentGuard) ? v.enableContentGuard : true,
          bypass: texts(v.bypass) ?? [],
        }
      : undefined,
  hasRunSensitiveAudit_v015: pick(isBool),
};

/**
 * The restored settings merged over the defaults, one level deep. A member
 * of the wrong kind keeps its default and is named in the console; members
 * the settings do not know are left out.
 */
export function mergeRestored(restored: unknown, defaults: SettingsState): SettingsState {
  const merged: SettingsState = { ...defaults };
  if (!isRecord(restored)) return merged;
  const target = merged as unknown as Record<string, unknown>;
  for (const key of SETTINGS_KEYS) {
    const value = restored[key];
    if (value === undefined) continue;
    const checked = CHECKS[key](value);
    if (checked === undefined) {
      console.warn(`[settingsStore] restored setting "${key}" is not usable; keeping its default`);
      continue;
    }
    target[key] = checked;
  }
  return merged;
}

/** Every key name of the settings with its key: providers, then the auxiliary services. */
export function keyedEntries(s: Pick<SettingsState, "providers" | "auxiliaryServices">): Array<[string, string]> {
  const entries: Array<[string, string]> = s.providers.map((p) => [secretKeyNames.provider(p.id), p.apiKey]);
  const aux = s.auxiliaryServices;
  if (aux.webSearch) entries.push([secretKeyNames.auxWebSearch, aux.webSearch.apiKey]);
  if (aux.imageGen) entries.push([secretKeyNames.auxImageGen, aux.imageGen.apiKey]);
  return entries;
}

/** The persisted settings as written to web storage: every key empty except a restored one still waiting for the secret store. */
export function storedRecord(s: SettingsState): SettingsState {
  const record = {} as Record<string, unknown>;
  for (const key of SETTINGS_KEYS) record[key] = s[key];
  const out = record as unknown as SettingsState;
  out.providers = s.providers.map((p) => ({ ...p, apiKey: storedKeyFor(secretKeyNames.provider(p.id)) }));
  const aux: AuxiliaryServices = { ...s.auxiliaryServices };
  if (aux.webSearch) aux.webSearch = { ...aux.webSearch, apiKey: storedKeyFor(secretKeyNames.auxWebSearch) };
  if (aux.imageGen) aux.imageGen = { ...aux.imageGen, apiKey: storedKeyFor(secretKeyNames.auxImageGen) };
  out.auxiliaryServices = aux;
  return out;
}
