// Migration of restored settings records of earlier versions, step by step.
import { getModelCapabilityTags } from "./capabilities";
import { ZHIPU_LEGACY_BASE_URL, providerCatalogEntries } from "./providers";

export const SETTINGS_VERSION = 27;
export const MCP_STORE_KEY = "tarnix-mcp-store";

/**
 * The skills records of versions 7 to 26 started with switched off. None of
 * them ships, so the list only ever switched off the user's own skills of
 * these names; a record still holding it exactly was never touched.
 */
export const FORMER_DEFAULT_DISABLED_SKILLS: readonly string[] = [
  "alert-sop",
  "algorithmic-art",
  "brand-guidelines",
  "canvas-design",
  "claude-api",
  "create-agent",
  "doc-coauthoring",
  "docx",
  "frontend-design",
  "infographic",
  "internal-comms",
  "pdf",
  "pptx",
  "slack-gif-creator",
  "theme-factory",
  "web-artifacts-builder",
  "webapp-testing",
  "xlsx",
];

import { recordStorage } from "../platform/recordStorage";
import { isRecord, type Rec } from "../storage/storedRecords";

export { isRecord };

function setWhenAbsent(s: Rec, defaults: Rec): void {
  for (const [key, value] of Object.entries(defaults)) {
    if (s[key] === undefined) s[key] = value;
  }
}

function text(value: unknown, fallback = ""): string {
  return typeof value === "string" ? value : fallback;
}

/** A list of records: absent counts as empty. */
function records(value: unknown): Rec[] {
  if (value === undefined || value === null) return [];
  return (value as unknown[]).map((entry) => entry as Rec);
}

// ------------------------------------------------------------------ steps

function mcpMigrationAndZhipuFix(s: Rec): void {
  const servers = s.mcpServers;
  if (Array.isArray(servers) && servers.length > 0) {
    try {
      moveMcpServers(servers);
    } catch {
      // The MCP store keeps what it had; the settings move on without the old list.
    }
  }
  delete s.mcpServers;
  if (s.provider === "zhipu" && s.baseUrl === ZHIPU_LEGACY_BASE_URL) {
    s.baseUrl = `${ZHIPU_LEGACY_BASE_URL}/v4`;
  }
  setWhenAbsent(s, {
    disabledSkills: [],
    disabledAgents: [],
    sandboxEnabled: true,
    closeAction: "ask",
    lastUpdateCheck: 0,
  });
}

/** Adds the old settings' MCP servers to the MCP store's record, under names it lacks. */
function moveMcpServers(oldServers: unknown[]): void {
  const text = recordStorage().getItem(MCP_STORE_KEY);
  const record: unknown = text === null ? { state: { servers: {} } } : JSON.parse(text);
  if (!isRecord(record) || !isRecord(record.state)) throw new Error("unexpected MCP store record");
  const state = record.state;
  if (state.servers === undefined) state.servers = {};
  const known = state.servers;
  if (!isRecord(known)) throw new Error("unexpected MCP server map");
  for (const entry of oldServers) {
    if (!isRecord(entry) || typeof entry.name !== "string") continue;
    if (Object.prototype.hasOwnProperty.call(known, entry.name)) continue;
    known[entry.name] = {
      config: { ...entry, enabled: entry.enabled ?? true },
      status: "disconnected",
      tools: [],
    };
  }
  recordStorage().setItem(MCP_STORE_KEY, JSON.stringify(record));
}

function apiKeysMap(s: Rec): void {
  const key = s.apiKey;
  const provider = text(s.provider) || "qiniu";
  s.apiKeys = typeof key === "string" && key !== "" ? { [provider]: key } : {};
  delete s.apiKey;
}

function ollamaModel(s: Rec): void {
  if (s.provider === "ollama" && s.model !== "__custom__") s.model = "__custom__";
}

/** Builds the list of providers from the single-provider settings of old records. */
function providerV2(s: Rec): void {
  const apiKeys = isRecord(s.apiKeys) ? s.apiKeys : {};
  const keyOf = (id: string) => text(apiKeys[id]);
  // A malformed list of custom services counts as none, so that the old
  // keys and the built-in providers still make it through this step.
  const customServices = Array.isArray(s.customServices) ? s.customServices.filter(isRecord) : [];
  const oldProvider = text(s.provider) || "qiniu";
  const oldModel = text(s.model);
  const customModel = text(s.customModel);
  const oldBaseUrl = text(s.baseUrl);
  const oldFormat = text(s.apiFormat) || "openai-compatible";
  const activeCustomId = s.activeCustomServiceId;

  const providers: Rec[] = providerCatalogEntries().map(([id, entry], position) => {
    const provider: Rec = {
      id,
      source: "builtin",
      name: entry.name,
      enabled: keyOf(id) !== "" || id === oldProvider,
      apiFormat: entry.format,
      baseUrl: id === oldProvider && oldBaseUrl !== "" ? oldBaseUrl : entry.baseUrl,
      apiKey: keyOf(id),
      models: entry.models.map((model) => ({ id: model.id, label: model.label })),
      status: "unchecked",
      sortOrder: position,
    };
    if (entry.capabilities) provider.capabilities = structuredClone(entry.capabilities);
    return provider;
  });

  let activeService: Rec | undefined;
  for (const service of customServices) {
    const model = text(service.model);
    const active = activeCustomId !== null && activeCustomId !== undefined && service.id === activeCustomId;
    if (active && !activeService) activeService = service;
    providers.push({
      id: service.id,
      source: "custom",
      name: service.name,
      enabled: active,
      apiFormat: service.apiFormat,
      baseUrl: service.baseUrl,
      apiKey: service.apiKey,
      models: [{ id: model, label: model }],
      status: "unchecked",
      sortOrder: providers.length,
    });
  }

  const migrated = (id: string, name: string, key: string): Rec => ({
    id,
    source: "custom",
    name,
    enabled: true,
    apiFormat: oldFormat,
    baseUrl: oldBaseUrl,
    apiKey: key,
    models: customModel !== "" ? [{ id: customModel, label: customModel }] : [],
    status: "unchecked",
    sortOrder: providers.length,
  });
  const madeMigratedCustom = oldProvider === "custom" && !activeService && oldBaseUrl !== "";
  if (madeMigratedCustom) {
    providers.push(migrated("migrated_custom", "自定义 API (迁移)", keyOf("custom")));
  } else if (oldProvider === "local" && oldBaseUrl !== "") {
    providers.push(migrated("migrated_local", "本地模型 (迁移)", keyOf("local")));
  }

  if (activeService) {
    s.activeModel = { providerId: activeService.id, modelId: text(activeService.model) || customModel };
  } else if (madeMigratedCustom) {
    s.activeModel = { providerId: "migrated_custom", modelId: customModel || oldModel };
  } else if (oldProvider === "local") {
    s.activeModel = { providerId: "migrated_local", modelId: customModel || oldModel };
  } else {
    const modelId = oldModel === "__custom__" || oldProvider === "ollama" ? customModel : oldModel;
    s.activeModel = { providerId: oldProvider, modelId };
  }
  s.providers = providers;
  s.recentModels = [];
  s.favoriteModels = [];

  const auxiliary: Rec = {};
  const webSearchKey = text(s.webSearchApiKey);
  if (webSearchKey !== "") {
    auxiliary.webSearch = {
      provider: text(s.webSearchProvider) || "brave",
      apiKey: webSearchKey,
      baseUrl: text(s.webSearchBaseUrl),
    };
  }
  const imageGenKey = text(s.imageGenApiKey);
  if (imageGenKey !== "") {
    auxiliary.imageGen = {
      baseUrl: text(s.imageGenBaseUrl),
      apiKey: imageGenKey,
      model: text(s.imageGenModel) || "dall-e-3",
    };
  }
  s.auxiliaryServices = auxiliary;

  for (const key of [
    "provider",
    "apiFormat",
    "model",
    "customModel",
    "apiKeys",
    "baseUrl",
    "customServices",
    "activeCustomServiceId",
    "imageGenApiKey",
    "imageGenBaseUrl",
    "imageGenModel",
    "useBuiltinWebSearch",
    "webSearchProvider",
    "webSearchApiKey",
    "webSearchBaseUrl",
  ]) {
    delete s[key];
  }
}

function auxiliaryMembers(s: Rec): Rec[] {
  const aux = s.auxiliaryServices;
  if (!isRecord(aux)) return [];
  return [aux.webSearch, aux.imageGen].filter(isRecord);
}

function trimAddresses(s: Rec): void {
  for (const item of [...records(s.providers), ...auxiliaryMembers(s)]) {
    if (typeof item.baseUrl === "string") item.baseUrl = item.baseUrl.trim();
    if (typeof item.apiKey === "string") item.apiKey = item.apiKey.trim();
  }
}

function stripVolcengineWebSearch(s: Rec): void {
  for (const provider of records(s.providers)) {
    if (provider.id !== "volcengine" || !isRecord(provider.capabilities)) continue;
    delete provider.capabilities.webSearch;
    if (Object.keys(provider.capabilities).length === 0) delete provider.capabilities;
  }
}

function backfillModelCapabilities(s: Rec): void {
  for (const provider of records(s.providers)) {
    for (const model of records(provider.models)) {
      const tags = model.capabilities;
      if (Array.isArray(tags) && tags.length > 0) continue;
      model.capabilities = getModelCapabilityTags(text(model.id));
    }
  }
}

function backfillUserAdded(s: Rec): void {
  for (const provider of records(s.providers)) {
    if (provider.userAdded === true) continue;
    const keyed = typeof provider.apiKey === "string" && provider.apiKey.trim() !== "";
    if (provider.source === "custom" || provider.enabled === true || keyed) provider.userAdded = true;
  }
}

/** Empties a list equal to the former defaults, in their order; any list the user changed stays. */
function dropUntouchedDisabledSkills(s: Rec): void {
  const list = s.disabledSkills;
  const untouched =
    Array.isArray(list) &&
    list.length === FORMER_DEFAULT_DISABLED_SKILLS.length &&
    list.every((name, i) => name === FORMER_DEFAULT_DISABLED_SKILLS[i]);
  if (untouched) s.disabledSkills = [];
}

interface Step {
  name: string;
  runs: (version: number) => boolean;
  apply: (s: Rec) => void;
}

const below = (n: number) => (v: number) => v < n;

export const MIGRATION_STEPS: readonly Step[] = [
  { name: "V0 mcp migration + zhipu fix", runs: (v) => v === 0, apply: mcpMigrationAndZhipuFix },
  {
    name: "V2 user profile",
    runs: below(2),
    apply: (s) => setWhenAbsent(s, { userNickname: "", userAvatar: "", guideShown: false }),
  },
  {
    name: "V3 network isolation",
    runs: below(3),
    apply: (s) =>
      setWhenAbsent(s, { networkIsolationEnabled: false, networkWhitelist: [], allowPrivateNetworks: true }),
  },
  {
    name: "V4 behaviorSensorEnabled",
    runs: below(4),
    apply: (s) => setWhenAbsent(s, { behaviorSensorEnabled: false }),
  },
  {
    name: "V5 computerUseEnabled",
    runs: below(5),
    apply: (s) => setWhenAbsent(s, { computerUseEnabled: false }),
  },
  {
    name: "V6 allowSkillCommands",
    runs: below(6),
    apply: (s) => setWhenAbsent(s, { allowSkillCommands: true }),
  },
  {
    name: "V7 disabledSkills defaults",
    runs: below(7),
    apply: (s) => {
      s.disabledSkills = [...FORMER_DEFAULT_DISABLED_SKILLS];
    },
  },
  { name: "V8 skillRegistry", runs: below(8), apply: (s) => setWhenAbsent(s, { skillRegistry: "" }) },
  {
    name: "V9 customServices",
    runs: below(9),
    apply: (s) => setWhenAbsent(s, { customServices: [], activeCustomServiceId: null }),
  },
  { name: "V10 apiKeys map", runs: below(10), apply: apiKeysMap },
  {
    name: "V11 maxOutputTokens bump",
    runs: below(11),
    apply: (s) => {
      if (s.maxOutputTokens === 8192) s.maxOutputTokens = 32768;
    },
  },
  {
    name: "V12 permissionMode default",
    runs: below(12),
    apply: (s) => setWhenAbsent(s, { permissionMode: "default" }),
  },
  { name: "V13 ollama model", runs: below(13), apply: ollamaModel },
  { name: "V14 provider V2", runs: below(14), apply: providerV2 },
  {
    name: "V15 soulInitialized",
    runs: below(15),
    apply: (s) => setWhenAbsent(s, { soulInitialized: false }),
  },
  { name: "V16 agentMaxTurns", runs: below(16), apply: () => {} },
  { name: "V17 secret store marker", runs: below(17), apply: () => {} },
  {
    name: "V18 safety defaults",
    runs: below(18),
    apply: (s) => setWhenAbsent(s, { safety: { enableContentGuard: true, bypass: [] } }),
  },
  {
    name: "V19 soul default",
    runs: below(19),
    apply: (s) => setWhenAbsent(s, { soul: { proactivity: "companion", draftsOnboardingShown: false } }),
  },
  {
    name: "V20 draftsOnboardingShown",
    runs: below(20),
    apply: (s) => {
      setWhenAbsent(s, { soul: { proactivity: "companion" } });
      const soul = s.soul as Rec;
      if (soul.draftsOnboardingShown === undefined) soul.draftsOnboardingShown = false;
    },
  },
  { name: "V21 baseUrl/apiKey trim", runs: below(21), apply: trimAddresses },
  { name: "V22 strip volcengine webSearch", runs: below(22), apply: stripVolcengineWebSearch },
  { name: "V23 backfill model capabilities", runs: below(23), apply: backfillModelCapabilities },
  {
    name: "V24 drop user-configurable inference params",
    runs: below(24),
    apply: (s) => {
      delete s.temperature;
      delete s.enableThinking;
      delete s.thinkingBudget;
    },
  },
  { name: "V25 backfill provider.userAdded", runs: below(25), apply: backfillUserAdded },
  { name: "V26 untouched disabledSkills defaults", runs: below(27), apply: dropUntouchedDisabledSkills },
];

/**
 * Brings the settings of a record of `version` up to the current version.
 * Each step works on a copy; a step that throws is logged and leaves the
 * settings as they were before it, and the next step runs. A record of a
 * later version is taken as it is.
 */
export function migrateSettings(persisted: unknown, version: number): Rec {
  let s: Rec = isRecord(persisted) ? structuredClone(persisted) : {};
  if (version >= SETTINGS_VERSION) return s;
  for (const step of MIGRATION_STEPS) {
    if (!step.runs(version)) continue;
    const draft = structuredClone(s);
    try {
      step.apply(draft);
      s = draft;
    } catch (error) {
      console.error(
        `[settingsStore] migration step "${step.name}" failed; preserving pre-step state:`,
        error,
      );
    }
  }
  if (typeof s.hasRunSensitiveAudit_v015 !== "boolean") s.hasRunSensitiveAudit_v015 = false;
  return s;
}
