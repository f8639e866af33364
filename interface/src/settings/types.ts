// The records of the settings store: configured model services, model
// references, auxiliary services, what a model id can do, and the persisted
// and run-time members of the store.
import type { LocaleSetting } from "../i18n";

export type ApiFormat = "anthropic" | "openai-compatible";
export type ProviderSource = "builtin" | "custom";
export type ProviderStatus = "unchecked" | "checking" | "verified" | "failed";
export type ModelCapabilityTag = "vision" | "thinking" | "long_context";

/** One model a provider offers. */
export interface ProviderModel {
  id: string;
  label: string;
  capabilities?: ModelCapabilityTag[];
  /** The user typed this id on the provider card. */
  isCustom?: boolean;
}

/** A provider's built-in web search: a tool appended to the request, or a request member. */
export type WebSearchCapability =
  | { type: "tool"; toolSpec: Record<string, unknown> }
  | { type: "parameter"; paramName: string; paramValue: unknown };

export interface ProviderCapabilities {
  webSearch?: WebSearchCapability;
  imageGen?: true;
}

/** One configured model service. */
export interface ModelProvider {
  id: string;
  source: ProviderSource;
  name: string;
  enabled: boolean;
  apiFormat: ApiFormat;
  baseUrl: string;
  /** In memory only; the stored record carries an empty text. */
  apiKey: string;
  models: ProviderModel[];
  capabilities?: ProviderCapabilities;
  status: ProviderStatus;
  statusMessage?: string;
  statusLatency?: number;
  lastChecked?: number;
  sortOrder: number;
  userAdded?: boolean;
}

export interface ModelRef {
  providerId: string;
  modelId: string;
}

export type WebSearchProviderId = "baidu" | "tavily" | "brave" | "searxng" | "bing";

export interface WebSearchSettings {
  provider: WebSearchProviderId;
  apiKey: string;
  /** The SearXNG instance address. */
  baseUrl: string;
}

export interface ImageGenSettings {
  /** Empty for the service's default address. */
  baseUrl: string;
  apiKey: string;
  /** "dall-e-3", "dall-e-2" or a custom model id. */
  model: string;
}

export interface AuxiliaryServices {
  webSearch?: WebSearchSettings;
  imageGen?: ImageGenSettings;
}

/** What a model id can do; computed, never stored. */
export interface ModelCapabilities {
  vision: boolean;
  thinking: false | "anthropic" | "openai-reasoning";
  toolResultImages: "native" | "workaround" | "none";
  documentBlock: boolean;
  maxOutputTokens: number;
  contextWindow: number;
}

export interface ProviderCatalogEntry {
  name: string;
  baseUrl: string;
  format: ApiFormat;
  models: ReadonlyArray<{ id: string; label: string }>;
  capabilities?: ProviderCapabilities;
}

/** A newer release found by the update check (kept in memory only). */
export interface UpdateInfo {
  version: string;
  releaseNotes: string;
  releaseUrl: string;
  publishedAt: string;
}

export type CloseAction = "ask" | "minimize" | "quit";
export type PermissionMode = "default" | "auto" | "strict";
export type Proactivity = "shy" | "companion" | "butler";
export type ViewMode = "chat" | "settings" | "automation" | "toolbox";

export interface SoulSettings {
  proactivity: Proactivity;
  draftsOnboardingShown: boolean;
}

export interface SafetySettings {
  enableContentGuard: boolean;
  bypass: string[];
}

/** The persisted settings, in the order they are written. */
export interface SettingsState {
  providers: ModelProvider[];
  activeModel: ModelRef;
  recentModels: ModelRef[];
  favoriteModels: ModelRef[];
  auxiliaryServices: AuxiliaryServices;
  theme: string;
  language: LocaleSetting;
  agentMaxTurns?: number;
  maxOutputTokens: number;
  contextWindowSize: number;
  sidebarCollapsed: boolean;
  rightPanelCollapsed: boolean;
  disabledSkills: string[];
  disabledAgents: string[];
  sandboxEnabled: boolean;
  networkIsolationEnabled: boolean;
  networkWhitelist: string[];
  allowPrivateNetworks: boolean;
  closeAction: CloseAction;
  lastUpdateCheck: number;
  userNickname: string;
  userAvatar: string;
  guideShown: boolean;
  behaviorSensorEnabled: boolean;
  computerUseEnabled: boolean;
  allowSkillCommands: boolean;
  soulInitialized: boolean;
  skillRegistry: string;
  permissionMode: PermissionMode;
  soul: SoulSettings;
  safety: SafetySettings;
  hasRunSensitiveAudit_v015: boolean;
}

/** View and session state; never written to web storage. */
export interface SettingsRuntimeState {
  activeSystemTab: string;
  activeAutomationTab: string;
  activeToolboxTab: string;
  toolboxSearchQuery: string;
  installingItem: unknown;
  viewMode: ViewMode;
  updateInfo: UpdateInfo | null;
  updateChecking: boolean;
  updateDownloadProgress: number | null;
  updateInstalling: boolean;
  failedSecretKeys: string[];
  shouldRunMemoryAudit: boolean;
}

/** Fields a caller gives `addProvider`; the store makes the rest. */
export type NewProvider = Omit<ModelProvider, "id" | "status" | "sortOrder" | "baseUrl" | "apiKey"> & {
  baseUrl?: string;
  apiKey?: string;
};

export type ProviderPatch = Partial<Omit<ModelProvider, "id">>;

export interface SettingsActions {
  addProvider(provider: NewProvider): string;
  updateProvider(id: string, patch: ProviderPatch): void;
  removeProvider(id: string): void;
  toggleProvider(id: string): void;
  reorderProviders(ids: string[]): void;
  setProviderStatus(id: string, status: ProviderStatus, message?: string, latency?: number): void;
  selectModel(providerId: string, modelId: string): void;
  toggleFavorite(providerId: string, modelId: string): void;
  addModelToProvider(id: string, model: ProviderModel): void;
  removeModelFromProvider(id: string, modelId: string): void;
  setProviderModels(id: string, models: ProviderModel[]): void;
  setAuxiliaryWebSearch(settings: WebSearchSettings | undefined): void;
  setAuxiliaryImageGen(settings: ImageGenSettings | undefined): void;
  clearAllStoredKeys(): Promise<void>;
  setLanguage(language: LocaleSetting): void;
  openSystemSettings(tab?: string): void;
  closeSystemSettings(): void;
  openAutomation(tab?: string): void;
  closeAutomation(): void;
  openToolbox(tab?: string): void;
  closeToolbox(): void;
  setActiveToolboxTab(tab: string): void;
  toggleSidebar(): void;
  toggleRightPanel(): void;
  toggleSkillEnabled(name: string): void;
  toggleAgentEnabled(name: string): void;
  autoDisableProjectSkills(names: string[]): void;
  setProactivity(proactivity: Proactivity): void;
  setDraftsOnboardingShown(shown: boolean): void;
  setContentGuardEnabled(enabled: boolean): void;

  setTheme(theme: string): void;
  setRightPanelCollapsed(collapsed: boolean): void;
  setAgentMaxTurns(turns: number | undefined): void;
  setMaxOutputTokens(tokens: number): void;
  setContextWindowSize(tokens: number): void;
  setActiveSystemTab(tab: string): void;
  setActiveAutomationTab(tab: string): void;
  setToolboxSearchQuery(query: string): void;
  setInstallingItem(item: unknown): void;
  setViewMode(mode: ViewMode): void;
  setSandboxEnabled(enabled: boolean): void;
  setNetworkIsolationEnabled(enabled: boolean): void;
  setNetworkWhitelist(hosts: string[]): void;
  setAllowPrivateNetworks(allow: boolean): void;
  setCloseAction(action: CloseAction): void;
  setUpdateInfo(info: UpdateInfo | null): void;
  setUpdateChecking(checking: boolean): void;
  setLastUpdateCheck(time: number): void;
  setUpdateDownloadProgress(progress: number | null): void;
  setUpdateInstalling(installing: boolean): void;
  setUserNickname(nickname: string): void;
  setUserAvatar(avatar: string): void;
  setGuideShown(shown: boolean): void;
  setBehaviorSensorEnabled(enabled: boolean): void;
  setComputerUseEnabled(enabled: boolean): void;
  setSoulInitialized(initialized: boolean): void;
  setHasRunSensitiveAudit_v015(done: boolean): void;
  setShouldRunMemoryAudit(should: boolean): void;
  setPermissionMode(mode: PermissionMode): void;
}

export type SettingsStore = SettingsState & SettingsRuntimeState & SettingsActions;

/** The part of a state snapshot the provider helpers look at. */
export interface ProviderSnapshot {
  providers: ModelProvider[];
  activeModel: ModelRef;
}
