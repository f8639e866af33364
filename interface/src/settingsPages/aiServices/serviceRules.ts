// The rules of the AI-services page and the add-service dialog that need no
// screen: which providers the page lists, which catalogue options count as
// added, when a key would travel in clear text, and how model lists merge.

import { isLoopbackHost } from "../../llm/providerChecks";
import type { StringTable } from "../../i18n";
import { PROVIDER_CONFIGS, type BuiltinProviderId } from "../../settings/providers";
import type { ApiFormat, ModelProvider, ProviderModel } from "../../settings/types";

/** Configured by the user, enabled, or holding a key; enabled ones first, then by position. */
export function listedProviders(providers: readonly ModelProvider[]): ModelProvider[] {
  return providers
    .filter((p) => p.userAdded || p.enabled || p.apiKey.trim() !== "")
    .sort((a, b) => Number(b.enabled) - Number(a.enabled) || a.sortOrder - b.sortOrder);
}

/**
 * A key sent to this address would cross the network unencrypted: plain
 * http to a host that is not this machine. Addresses that are not absolute
 * URLs are left to the request to refuse.
 */
export function sendsKeyInClear(address: string): boolean {
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return false;
  }
  return url.protocol === "http:" && !isLoopbackHost(url.hostname);
}

export type CatalogueOptionId = BuiltinProviderId | "__custom_openai__" | "__custom_anthropic__";

export interface CatalogueOption {
  id: CatalogueOptionId;
  label: string;
  /** The catalogue id of the provider, or "custom". */
  provider: BuiltinProviderId | "custom";
  source: "builtin" | "custom";
  format: ApiFormat;
}

export interface OptionGroup {
  key: "cloud" | "local" | "custom";
  label: string;
  options: CatalogueOption[];
}

const CLOUD: BuiltinProviderId[] = [
  "anthropic",
  "openai",
  "deepseek",
  "moonshot",
  "zhipu",
  "minimax",
  "volcengine",
  "bailian",
  "siliconflow",
  "qiniu",
  "openrouter",
];

const builtinOption = (id: BuiltinProviderId): CatalogueOption => ({
  id,
  label: PROVIDER_CONFIGS[id].name,
  provider: id,
  source: "builtin",
  format: PROVIDER_CONFIGS[id].format,
});

export function buildProviderGroups(texts: StringTable["settings"]): OptionGroup[] {
  return [
    { key: "cloud", label: texts.cloudProviders, options: CLOUD.map(builtinOption) },
    { key: "local", label: texts.localProviders, options: [builtinOption("ollama")] },
    {
      key: "custom",
      label: texts.customProviders,
      options: [
        { id: "__custom_openai__", label: texts.customApiOpenai, provider: "custom", source: "custom", format: "openai-compatible" },
        { id: "__custom_anthropic__", label: texts.customApiAnthropic, provider: "custom", source: "custom", format: "anthropic" },
      ],
    },
  ];
}

/** Groups keeping only the options whose label contains the search text (ignoring case); empty groups go. */
export function filterProviderGroups(groups: OptionGroup[], search: string): OptionGroup[] {
  const needle = search.trim().toLowerCase();
  if (needle === "") return groups;
  return groups
    .map((group) => ({ ...group, options: group.options.filter((o) => o.label.toLowerCase().includes(needle)) }))
    .filter((group) => group.options.length > 0);
}

/**
 * A built-in option is taken when its own provider (by catalogue id, whatever
 * the user renamed it to) is enabled or holds a key: saving it again would
 * overwrite that provider's key. Custom options can always be added.
 */
export function isOptionAdded(option: CatalogueOption, providers: readonly ModelProvider[]): boolean {
  if (option.source === "custom") return false;
  return providers.some((p) => p.id === option.provider && (p.enabled || p.apiKey.trim() !== ""));
}

/** "a, b" for up to two models, "a, b +n" for more; empty without models. */
export function modelSummary(models: readonly ProviderModel[]): string {
  const names = models.slice(0, 2).map((m) => m.label || m.id);
  const rest = models.length - 2;
  return names.join(", ") + (rest > 0 ? ` +${rest}` : "");
}

/** The fetched models, then the hand-added ones the service did not list. */
export function mergeFetchedModels(fetched: readonly ProviderModel[], working: readonly ProviderModel[]): ProviderModel[] {
  const ids = new Set(fetched.map((m) => m.id));
  return [...fetched, ...working.filter((m) => m.isCustom && !ids.has(m.id))];
}

/** Some provider or auxiliary service holds a key (the clear-keys button has something to clear). */
export function anyStoredKey(
  providers: readonly ModelProvider[],
  auxiliary: { webSearch?: { apiKey: string }; imageGen?: { apiKey: string } },
): boolean {
  return (
    providers.some((p) => p.apiKey.trim() !== "") ||
    (auxiliary.webSearch?.apiKey.trim() ?? "") !== "" ||
    (auxiliary.imageGen?.apiKey.trim() ?? "") !== ""
  );
}
