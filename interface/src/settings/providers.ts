// The built-in catalogue of model services and the providers a fresh
// installation starts with.
import { STRING_TABLES, resolveLocale, type Locale } from "../i18n";
import { getModelCapabilityTags } from "./capabilities";
import type { ModelProvider, ProviderCatalogEntry } from "./types";

const buildEnv = import.meta.env as Record<string, string | undefined>;

/** A build variable's value, or the fallback when it is unset or blank. */
const built = (name: string, fallback: string): string => {
  const value = buildEnv[name];
  return typeof value === "string" && value.trim() !== "" ? value.trim() : fallback;
};

/**
 * Service addresses of the build (each service's public API host). Each is
 * set when the interface is built by TARNIX_SERVICE_URL_<ID> (the id in
 * capitals) in the environment of `npm run build`; the default gateway's by
 * TARNIX_GATEWAY_BASE_URL.
 */
export const SERVICE_ADDRESSES = {
  qelvor: built("TARNIX_GATEWAY_BASE_URL", "https://api.qelvor.com/v1"),
  volcengine: built("TARNIX_SERVICE_URL_VOLCENGINE", "https://ark.cn-beijing.volces.com/api/coding/v3"),
  bailian: built("TARNIX_SERVICE_URL_BAILIAN", "https://coding.dashscope.aliyuncs.com/v1"),
  anthropic: built("TARNIX_SERVICE_URL_ANTHROPIC", "https://api.anthropic.com"),
  openai: built("TARNIX_SERVICE_URL_OPENAI", "https://api.openai.com"),
  deepseek: built("TARNIX_SERVICE_URL_DEEPSEEK", "https://api.deepseek.com"),
  moonshot: built("TARNIX_SERVICE_URL_MOONSHOT", "https://api.moonshot.cn"),
  zhipu: built("TARNIX_SERVICE_URL_ZHIPU", "https://open.bigmodel.cn/api/paas/v4"),
  minimax: built("TARNIX_SERVICE_URL_MINIMAX", "https://api.minimaxi.com/v1"),
  siliconflow: built("TARNIX_SERVICE_URL_SILICONFLOW", "https://api.siliconflow.cn"),
  qiniu: built("TARNIX_SERVICE_URL_QINIU", "https://api.qnaigc.com/v1"),
  openrouter: built("TARNIX_SERVICE_URL_OPENROUTER", "https://openrouter.ai/api/v1"),
  ollama: built("TARNIX_SERVICE_URL_OLLAMA", "http://localhost:11434"),
} as const;

/** The page where each built-in service hands out keys (TARNIX_SERVICE_KEY_PAGE_<ID> at build time). */
export const SERVICE_KEY_PAGES = {
  anthropic: built("TARNIX_SERVICE_KEY_PAGE_ANTHROPIC", "https://console.anthropic.com/settings/keys"),
  openai: built("TARNIX_SERVICE_KEY_PAGE_OPENAI", "https://platform.openai.com/api-keys"),
  deepseek: built("TARNIX_SERVICE_KEY_PAGE_DEEPSEEK", "https://platform.deepseek.com/api_keys"),
  moonshot: built("TARNIX_SERVICE_KEY_PAGE_MOONSHOT", "https://platform.moonshot.cn/console/api-keys"),
  zhipu: built("TARNIX_SERVICE_KEY_PAGE_ZHIPU", "https://open.bigmodel.cn/usercenter/apikeys"),
  minimax: built("TARNIX_SERVICE_KEY_PAGE_MINIMAX", "https://platform.minimaxi.com/user-center/basic-information/interface-key"),
  volcengine: built("TARNIX_SERVICE_KEY_PAGE_VOLCENGINE", "https://console.volcengine.com/ark"),
  bailian: built("TARNIX_SERVICE_KEY_PAGE_BAILIAN", "https://bailian.console.aliyun.com"),
  siliconflow: built("TARNIX_SERVICE_KEY_PAGE_SILICONFLOW", "https://cloud.siliconflow.cn/account/ak"),
  qiniu: built("TARNIX_SERVICE_KEY_PAGE_QINIU", "https://portal.qiniu.com/user/key"),
  openrouter: built("TARNIX_SERVICE_KEY_PAGE_OPENROUTER", "https://openrouter.ai/keys"),
  ollama: built("TARNIX_SERVICE_KEY_PAGE_OLLAMA", "https://ollama.com/download"),
} as const;

/** The Zhipu address that old records carried without its version segment. */
export const ZHIPU_LEGACY_BASE_URL = SERVICE_ADDRESSES.zhipu.replace(/\/v4$/, "");

const m = (id: string, label: string) => ({ id, label });

export type BuiltinProviderId =
  | "qelvor"
  | "volcengine"
  | "bailian"
  | "anthropic"
  | "openai"
  | "deepseek"
  | "moonshot"
  | "zhipu"
  | "minimax"
  | "siliconflow"
  | "qiniu"
  | "openrouter"
  | "ollama"
  | "local"
  | "custom";

/** The built-in catalogue, in display order. */
export const PROVIDER_CONFIGS: Readonly<Record<BuiltinProviderId, ProviderCatalogEntry>> = {
  qelvor: {
    name: "Gantrel (qelvor)",
    baseUrl: SERVICE_ADDRESSES.qelvor,
    format: "openai-compatible",
    models: [
      m("qwen3.6-plus", "Qwen3.6 Plus"),
      m("qwen3.6-max-preview", "Qwen3.6 Max (Preview)"),
      m("qwen3.6-flash", "Qwen3.6 Flash"),
      m("deepseek-v4-pro", "DeepSeek V4 Pro"),
      m("deepseek-r1-250528", "DeepSeek R1"),
      m("deepseek-v3-2-251201", "DeepSeek V3.2"),
      m("kimi-k2.6", "Kimi K2.6"),
      m("glm-5.1", "GLM-5.1"),
      m("doubao-seed-2-0-pro", "Doubao Seed 2.0 Pro"),
      m("doubao-seed-2-0-code", "Doubao Seed 2.0 Code"),
      m("doubao-seed-2-0-mini", "Doubao Seed 2.0 Mini"),
      m("MiniMax-M2.7", "MiniMax M2.7"),
    ],
  },
  volcengine: {
    name: "火山引擎 (Volcengine)",
    baseUrl: SERVICE_ADDRESSES.volcengine,
    format: "openai-compatible",
    models: [
      m("doubao-seed-2.0-code", "Doubao Seed 2.0 Code"),
      m("doubao-seed-2.0-pro", "Doubao Seed 2.0 Pro"),
      m("doubao-seed-2.0-lite", "Doubao Seed 2.0 Lite"),
      m("doubao-seed-code", "Doubao Seed Code"),
      m("minimax-m2.5", "MiniMax M2.5"),
      m("glm-4.7", "GLM-4.7"),
      m("deepseek-v3.2", "DeepSeek V3.2"),
      m("kimi-k2.5", "Kimi K2.5"),
    ],
  },
  bailian: {
    name: "阿里百炼 (Bailian)",
    baseUrl: SERVICE_ADDRESSES.bailian,
    format: "openai-compatible",
    models: [
      m("qwen3.5-plus", "Qwen3.5 Plus"),
      m("qwen3-max", "Qwen3 Max"),
      m("qwen3.5-flash", "Qwen3.5 Flash"),
      m("glm-5", "GLM-5"),
      m("kimi-k2.5", "Kimi K2.5"),
      m("minimax-m2.5", "MiniMax M2.5"),
      m("gpt-5.4", "GPT-5.4"),
      m("gpt-5", "GPT-5"),
      m("gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview"),
      m("gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash Lite Preview"),
      m("claude-4.6-sonnet", "Claude 4.6 Sonnet"),
      m("claude-4.6-opus", "Claude 4.6 Opus"),
    ],
    capabilities: {
      webSearch: { type: "parameter", paramName: "enable_search", paramValue: true },
      imageGen: true,
    },
  },
  anthropic: {
    name: "Anthropic",
    baseUrl: SERVICE_ADDRESSES.anthropic,
    format: "anthropic",
    models: [
      m("claude-sonnet-4-6", "Claude Sonnet 4.6"),
      m("claude-opus-4-6", "Claude Opus 4.6"),
      m("claude-haiku-4-5-20251001", "Claude Haiku 4.5"),
    ],
    capabilities: {
      webSearch: {
        type: "tool",
        toolSpec: { type: "web_search_20250305", name: "web_search", max_uses: 5 },
      },
    },
  },
  openai: {
    name: "OpenAI",
    baseUrl: SERVICE_ADDRESSES.openai,
    format: "openai-compatible",
    models: [
      m("gpt-4.1", "GPT-4.1"),
      m("gpt-4.1-mini", "GPT-4.1 Mini"),
      m("gpt-4o", "GPT-4o"),
      m("gpt-4o-mini", "GPT-4o Mini"),
    ],
    capabilities: { imageGen: true },
  },
  deepseek: {
    name: "深度求索 (DeepSeek)",
    baseUrl: SERVICE_ADDRESSES.deepseek,
    format: "openai-compatible",
    models: [m("deepseek-chat", "DeepSeek V3.2"), m("deepseek-reasoner", "DeepSeek R1")],
  },
  moonshot: {
    name: "月之暗面 (Moonshot)",
    baseUrl: SERVICE_ADDRESSES.moonshot,
    format: "openai-compatible",
    models: [
      m("moonshot-v1-8k", "Moonshot v1 8K"),
      m("moonshot-v1-32k", "Moonshot v1 32K"),
      m("moonshot-v1-128k", "Moonshot v1 128K"),
    ],
    capabilities: {
      webSearch: {
        type: "tool",
        toolSpec: { type: "builtin_function", function: { name: "$web_search" } },
      },
    },
  },
  zhipu: {
    name: "智谱 AI (Zhipu)",
    baseUrl: SERVICE_ADDRESSES.zhipu,
    format: "openai-compatible",
    models: [
      m("glm-5", "GLM-5"),
      m("glm-4.7", "GLM-4.7"),
      m("glm-4.7-flash", "GLM-4.7 Flash (免费)"),
      m("glm-4.6v", "GLM-4.6V"),
    ],
    capabilities: {
      webSearch: {
        type: "tool",
        toolSpec: { type: "web_search", web_search: { enable: true, search_engine: "search_pro" } },
      },
      imageGen: true,
    },
  },
  minimax: {
    name: "MiniMax",
    baseUrl: SERVICE_ADDRESSES.minimax,
    format: "openai-compatible",
    models: [
      m("MiniMax-M2.7", "MiniMax M2.7"),
      m("MiniMax-M2.7-highspeed", "MiniMax M2.7 Highspeed"),
      m("MiniMax-M2.5", "MiniMax M2.5"),
      m("MiniMax-M2.5-highspeed", "MiniMax M2.5 Highspeed"),
    ],
  },
  siliconflow: {
    name: "硅基流动 (SiliconFlow)",
    baseUrl: SERVICE_ADDRESSES.siliconflow,
    format: "openai-compatible",
    models: [
      m("deepseek-ai/DeepSeek-V3.2", "DeepSeek V3.2"),
      m("Qwen/Qwen2.5-72B-Instruct", "Qwen 2.5 72B"),
      m("meta-llama/Llama-3.3-70B-Instruct", "Llama 3.3 70B"),
    ],
    capabilities: { imageGen: true },
  },
  qiniu: {
    name: "七牛云 (Qiniu)",
    baseUrl: SERVICE_ADDRESSES.qiniu,
    format: "openai-compatible",
    models: [
      m("deepseek/deepseek-v3.2-251201", "DeepSeek V3.2"),
      m("deepseek-r1-0528", "DeepSeek R1-0528"),
      m("moonshotai/kimi-k2.5", "Kimi K2.5"),
      m("moonshotai/kimi-k2-thinking", "Kimi K2 Thinking"),
      m("minimax/minimax-m2.5", "Minimax M2.5"),
      m("minimax/minimax-m2.1", "Minimax M2.1"),
      m("z-ai/glm-5", "GLM 5"),
      m("qwen3-max", "Qwen3 Max"),
      m("doubao-seed-2.0-pro", "Doubao Seed 2.0 Pro"),
      m("doubao-seed-2.0-code", "Doubao Seed 2.0 Code"),
      m("openai/gpt-5.4", "GPT-5.4"),
      m("gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash Lite Preview"),
      m("claude-4.6-sonnet", "Claude 4.6 Sonnet"),
      m("claude-4.6-opus", "Claude 4.6 Opus"),
    ],
  },
  openrouter: {
    name: "OpenRouter",
    baseUrl: SERVICE_ADDRESSES.openrouter,
    format: "openai-compatible",
    models: [
      m("anthropic/claude-opus-4.6", "Claude Opus 4.6"),
      m("anthropic/claude-sonnet-4.6", "Claude Sonnet 4.6"),
      m("openai/gpt-5.4", "GPT-5.4"),
      m("openai/gpt-5.4-pro", "GPT-5.4 Pro"),
      m("google/gemini-3.1-pro-preview", "Gemini 3.1 Pro Preview"),
      m("google/gemini-3.1-flash-lite-preview", "Gemini 3.1 Flash Lite Preview"),
      m("deepseek/deepseek-v3.2", "DeepSeek V3.2"),
      m("deepseek/deepseek-r1", "DeepSeek R1"),
      m("mistralai/mistral-large-2512", "Mistral Large"),
      m("qwen/qwen3.5-plus-02-15", "Qwen 3.5 Plus"),
      m("moonshotai/kimi-k2.5", "Kimi K2.5"),
      m("stepfun/step-3.5-flash:free", "Step 3.5 Flash (Free)"),
    ],
  },
  ollama: {
    name: "Ollama",
    baseUrl: SERVICE_ADDRESSES.ollama,
    format: "openai-compatible",
    models: [],
  },
  local: { name: "本地模型 (Local)", baseUrl: "", format: "openai-compatible", models: [] },
  custom: { name: "自定义 API", baseUrl: "", format: "openai-compatible", models: [] },
};

/** Catalogue entries in catalogue order, as plain records. */
export function catalogEntries(): Array<[BuiltinProviderId, ProviderCatalogEntry]> {
  return Object.entries(PROVIDER_CONFIGS) as Array<[BuiltinProviderId, ProviderCatalogEntry]>;
}

export function catalogEntry(id: string): ProviderCatalogEntry | undefined {
  return Object.prototype.hasOwnProperty.call(PROVIDER_CONFIGS, id)
    ? PROVIDER_CONFIGS[id as BuiltinProviderId]
    : undefined;
}

/** The catalogue entries that become providers ("local" and "custom" are templates only). */
export function providerCatalogEntries(): Array<[BuiltinProviderId, ProviderCatalogEntry]> {
  return catalogEntries().filter(([id]) => id !== "local" && id !== "custom");
}

/** The 13 providers of a fresh installation; only the default gateway is enabled. */
export function buildDefaultProviders(): ModelProvider[] {
  return providerCatalogEntries().map(([id, entry], position) => {
    const provider: ModelProvider = {
      id,
      source: "builtin",
      name: entry.name,
      enabled: id === "qelvor",
      apiFormat: entry.format,
      baseUrl: entry.baseUrl,
      apiKey: "",
      models: entry.models.map((model) => ({
        id: model.id,
        label: model.label,
        capabilities: getModelCapabilityTags(model.id),
      })),
      status: "unchecked",
      sortOrder: position,
    };
    if (entry.capabilities) provider.capabilities = structuredClone(entry.capabilities);
    return provider;
  });
}

/**
 * The name a provider is shown by: a built-in provider that still carries its
 * catalogue name is named in the interface's language; a name the user gave
 * is shown as it is.
 */
export function providerDisplayName(provider: { id: string; name: string; source?: string }, locale: Locale = resolveLocale()): string {
  if (provider.source !== undefined && provider.source !== "builtin") return provider.name;
  const entry = catalogEntry(provider.id);
  if (!entry || entry.name !== provider.name) return provider.name;
  const names: Readonly<Record<string, string>> = STRING_TABLES[locale].providerNames;
  return Object.hasOwn(names, provider.id) ? names[provider.id]! : provider.name;
}
