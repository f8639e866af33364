import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const KEY = "tarnix-settings";
const MCP_KEY = "tarnix-mcp-store";
/** The skills records of versions 7 to 26 started with switched off, in their order. */
const FORMER_DEFAULTS = [
  "alert-sop", "algorithmic-art", "brand-guidelines", "canvas-design", "claude-api", "create-agent",
  "doc-coauthoring", "docx", "frontend-design", "infographic", "internal-comms", "pdf", "pptx",
  "slack-gif-creator", "theme-factory", "web-artifacts-builder", "webapp-testing", "xlsx",
];

/** A page load: the store restores from what web storage holds now. */
async function load(version: number, state: unknown) {
  localStorage.setItem(KEY, JSON.stringify({ state, version }));
  vi.resetModules();
  const { useSettingsStore } = await import("./settingsStore");
  return useSettingsStore.getState();
}

function written(): { state: Record<string, unknown>; version: number } {
  return JSON.parse(localStorage.getItem(KEY) ?? "null");
}

/** Reads a path; a segment after "providers" (other than "length") names a provider by id. */
function at(root: unknown, path: string): unknown {
  let value: unknown = root;
  let inProviders = false;
  for (const segment of path.split(".")) {
    if (inProviders && segment !== "length") {
      value = (value as Array<{ id: string }>).find((p) => p.id === segment);
      inProviders = false;
      continue;
    }
    value = value === undefined || value === null ? undefined : (value as Record<string, unknown>)[segment];
    inProviders = segment === "providers";
  }
  return value;
}

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  localStorage.clear();
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => localStorage.clear());

interface Fixture {
  name: string;
  version: number;
  state: Record<string, unknown>;
  /** Paths in the store's state; "stored." paths in the record written back. */
  expected: Record<string, unknown>;
}

const fixtures: Fixture[] = [
  {
    name: "v0 single zhipu provider with old MCP list",
    version: 0,
    state: {
      provider: "zhipu",
      baseUrl: "https://open.bigmodel.cn/api/paas",
      apiKey: "zk-1",
      model: "glm-4",
      mcpServers: [{ name: "fs", command: "npx" }],
      maxOutputTokens: 8192,
      temperature: 0.7,
      theme: "light",
    },
    expected: {
      "providers.zhipu.enabled": true,
      "providers.zhipu.baseUrl": "https://open.bigmodel.cn/api/paas/v4",
      "providers.zhipu.apiKey": "zk-1",
      "providers.zhipu.userAdded": true,
      "providers.zhipu.models.0.capabilities": [],
      "providers.qiniu.enabled": false,
      activeModel: { providerId: "zhipu", modelId: "glm-4" },
      maxOutputTokens: 32768,
      theme: "light",
      sandboxEnabled: true,
      closeAction: "ask",
      lastUpdateCheck: 0,
      userNickname: "",
      networkIsolationEnabled: false,
      allowPrivateNetworks: true,
      computerUseEnabled: false,
      allowSkillCommands: true,
      permissionMode: "default",
      soulInitialized: false,
      safety: { enableContentGuard: true, bypass: [] },
      soul: { proactivity: "companion", draftsOnboardingShown: false },
      hasRunSensitiveAudit_v015: false,
      disabledSkills: [],
      "stored.version": 27,
      "stored.state.temperature": undefined,
      "stored.state.mcpServers": undefined,
      "stored.state.provider": undefined,
      "stored.state.apiKey": undefined,
      "stored.state.apiKeys": undefined,
    },
  },
  {
    name: "v5 custom address becomes migrated_custom",
    version: 5,
    state: {
      provider: "custom",
      apiFormat: "anthropic",
      baseUrl: " http://10.0.0.2:8000/v1 ",
      apiKey: " ck-1 ",
      customModel: "my-model",
      model: "__custom__",
      disabledSkills: ["pdf"],
    },
    expected: {
      "providers.migrated_custom.name": "自定义 API (迁移)",
      "providers.migrated_custom.source": "custom",
      "providers.migrated_custom.enabled": true,
      "providers.migrated_custom.apiFormat": "anthropic",
      "providers.migrated_custom.baseUrl": "http://10.0.0.2:8000/v1",
      "providers.migrated_custom.apiKey": "ck-1",
      "providers.migrated_custom.models": [{ id: "my-model", label: "my-model", capabilities: ["vision"] }],
      "providers.migrated_custom.sortOrder": 13,
      "providers.migrated_custom.userAdded": true,
      activeModel: { providerId: "migrated_custom", modelId: "my-model" },
      // V7 put the former defaults in place of the list, which nobody touched since
      disabledSkills: [],
      behaviorSensorEnabled: false,
      skillRegistry: "",
    },
  },
  {
    name: "v9 single deepseek provider",
    version: 9,
    state: { provider: "deepseek", apiKey: "k", model: "deepseek-chat", maxOutputTokens: 4096 },
    expected: {
      "providers.length": 13,
      "providers.deepseek.enabled": true,
      "providers.deepseek.apiKey": "k",
      "providers.deepseek.userAdded": true,
      "providers.deepseek.models.1.capabilities": ["thinking"],
      "providers.openai.userAdded": undefined,
      activeModel: { providerId: "deepseek", modelId: "deepseek-chat" },
      recentModels: [],
      maxOutputTokens: 4096,
      "stored.state.model": undefined,
      "stored.state.customServices": undefined,
    },
  },
  {
    name: "v12 ollama takes the custom model",
    version: 12,
    state: { provider: "ollama", model: "llama3", customModel: "qwen2.5", apiKeys: {}, permissionMode: "strict" },
    expected: {
      "providers.ollama.enabled": true,
      "providers.ollama.baseUrl": "http://localhost:11434",
      activeModel: { providerId: "ollama", modelId: "qwen2.5" },
      permissionMode: "strict",
    },
  },
  {
    name: "v13 active custom service, keyed built-in and auxiliary services",
    version: 13,
    state: {
      provider: "openai",
      model: "gpt-4o",
      apiKeys: { openai: "sk-o", moonshot: "" },
      customServices: [
        { id: "cs1", name: "My GW", apiFormat: "anthropic", baseUrl: "https://gw.example/", apiKey: "k1", model: "claude-x" },
        { id: "cs2", name: "Other", apiFormat: "openai-compatible", baseUrl: "", apiKey: "", model: "m" },
      ],
      activeCustomServiceId: "cs1",
      webSearchProvider: "tavily",
      webSearchApiKey: "ws-1",
      imageGenApiKey: "ig-1",
      useBuiltinWebSearch: true,
    },
    expected: {
      "providers.cs1.source": "custom",
      "providers.cs1.enabled": true,
      "providers.cs1.sortOrder": 13,
      "providers.cs1.models": [{ id: "claude-x", label: "claude-x", capabilities: ["vision"] }],
      "providers.cs2.enabled": false,
      "providers.cs2.sortOrder": 14,
      "providers.cs2.userAdded": true,
      "providers.openai.enabled": true,
      "providers.openai.apiKey": "sk-o",
      "providers.moonshot.enabled": false,
      activeModel: { providerId: "cs1", modelId: "claude-x" },
      auxiliaryServices: {
        webSearch: { provider: "tavily", apiKey: "ws-1", baseUrl: "" },
        imageGen: { baseUrl: "", apiKey: "ig-1", model: "dall-e-3" },
      },
      "stored.state.useBuiltinWebSearch": undefined,
      "stored.state.webSearchApiKey": undefined,
    },
  },
  {
    name: "v21 volcengine loses its web search",
    version: 21,
    state: {
      providers: [
        { id: "volcengine", source: "builtin", name: "V", enabled: true, apiFormat: "openai-compatible", baseUrl: "x", apiKey: "", models: [], status: "unchecked", sortOrder: 0, capabilities: { webSearch: { type: "parameter", paramName: "p", paramValue: 1 } } },
        { id: "zhipu", source: "builtin", name: "Z", enabled: false, apiFormat: "openai-compatible", baseUrl: "y", apiKey: "", models: [{ id: "glm-4.6v", label: "G" }], status: "unchecked", sortOrder: 1, capabilities: { imageGen: true } },
      ],
      activeModel: { providerId: "volcengine", modelId: "" },
      enableThinking: true,
      thinkingBudget: 2048,
    },
    expected: {
      "providers.volcengine.capabilities": undefined,
      "providers.zhipu.capabilities": { imageGen: true },
      "providers.zhipu.models.0.capabilities": ["vision"],
      "providers.zhipu.userAdded": undefined,
      "stored.state.enableThinking": undefined,
      "stored.state.thinkingBudget": undefined,
    },
  },
  {
    name: "v25 keeps providers and fixes the audit flag",
    version: 25,
    state: {
      providers: [
        { id: "openai", source: "builtin", name: "O", enabled: false, apiFormat: "openai-compatible", baseUrl: "u", apiKey: "", models: [{ id: "gpt-4o", label: "4o" }], status: "verified", sortOrder: 0 },
      ],
      activeModel: { providerId: "openai", modelId: "gpt-4o" },
      hasRunSensitiveAudit_v015: "yes",
      language: "en-US",
    },
    expected: {
      "providers.length": 1,
      "providers.openai.userAdded": undefined,
      "providers.openai.status": "verified",
      "providers.openai.enabled": true, // repaired on restore: nothing else to use
      "providers.openai.models.0.capabilities": undefined,
      hasRunSensitiveAudit_v015: false,
      language: "en-US",
      "stored.version": 27,
    },
  },
];

describe("migration of old records", () => {
  it.each(fixtures)("$name", async ({ version, state, expected }) => {
    const settings = await load(version, state);
    const stored = written();
    for (const [path, value] of Object.entries(expected)) {
      const actual = path.startsWith("stored.") ? at(stored, path.slice(7)) : at(settings, path);
      expect(actual, path).toEqual(value);
    }
    expect(errors).not.toHaveBeenCalled();
  });

  it("writes keys that still live only in web storage back unchanged, and no other", async () => {
    await load(9, { provider: "deepseek", apiKey: "k", model: "deepseek-chat" });
    const providers = written().state.providers as Array<{ id: string; apiKey: string }>;
    expect(providers.filter((p) => p.apiKey !== "")).toEqual([expect.objectContaining({ id: "deepseek", apiKey: "k" })]);
  });

  it("leaves a record of version 27 as it is and takes a later one unchanged as 27", async () => {
    const current = JSON.stringify({ state: { theme: "light", temperature: 1 }, version: 27 });
    localStorage.setItem(KEY, current);
    vi.resetModules();
    const { useSettingsStore } = await import("./settingsStore");
    expect(useSettingsStore.getState().theme).toBe("light");
    expect(localStorage.getItem(KEY)).toBe(current);

    const later = await load(28, { theme: "solar", maxOutputTokens: 8192, disabledSkills: ["x"] });
    expect(later).toMatchObject({ theme: "solar", maxOutputTokens: 8192, disabledSkills: ["x"] });
    expect(written()).toMatchObject({ version: 27, state: { theme: "solar", maxOutputTokens: 8192 } });
  });
});

describe("the skills earlier versions switched off by default", () => {
  const reordered = [...FORMER_DEFAULTS.slice(1), FORMER_DEFAULTS[0]];
  it.each([
    { name: "the untouched list of version 26 is emptied", version: 26, list: FORMER_DEFAULTS, expected: [] },
    { name: "the untouched list of version 8 is emptied", version: 8, list: FORMER_DEFAULTS, expected: [] },
    { name: "the same names in another order stay", version: 26, list: reordered, expected: reordered },
    { name: "one name taken off: the rest stay", version: 26, list: FORMER_DEFAULTS.slice(1), expected: FORMER_DEFAULTS.slice(1) },
    { name: "one name added: all stay", version: 26, list: [...FORMER_DEFAULTS, "proj"], expected: [...FORMER_DEFAULTS, "proj"] },
    { name: "a list of the user's own stays", version: 26, list: ["pdf", "my-skill"], expected: ["pdf", "my-skill"] },
    { name: "an empty list stays empty", version: 26, list: [], expected: [] },
    { name: "the same list chosen in version 27 stays", version: 27, list: FORMER_DEFAULTS, expected: FORMER_DEFAULTS },
  ])("$name", async ({ version, list, expected }) => {
    const settings = await load(version, { disabledSkills: list });
    expect(settings.disabledSkills).toEqual(expected);
    expect(written().state.disabledSkills).toEqual(expected);
    expect(errors).not.toHaveBeenCalled();
  });

  it("a new settings record starts with every skill switched on", async () => {
    vi.resetModules();
    const { useSettingsStore } = await import("./settingsStore");
    expect(useSettingsStore.getState().disabledSkills).toEqual([]);
  });
});

describe("a failing step", () => {
  it.each([
    {
      name: "V23 backfill model capabilities",
      version: 22,
      state: {
        providers: [
          { id: "a", source: "custom", name: "A", enabled: true, apiFormat: "openai-compatible", baseUrl: "u", apiKey: "", models: [{ id: "gpt-4.1", label: "x" }], status: "unchecked", sortOrder: 0 },
          { id: "b", source: "custom", name: "B", enabled: false, apiFormat: "openai-compatible", baseUrl: "u", apiKey: "", models: [null], status: "unchecked", sortOrder: 1 },
        ],
        activeModel: { providerId: "a", modelId: "gpt-4.1" },
      },
      // the step had already filled provider a's model before it choked on b's
      expected: {
        "providers.a.models.0.capabilities": undefined,
        "providers.a.userAdded": true,
        "providers.b.userAdded": true,
      },
    },
    {
      name: "V20 draftsOnboardingShown",
      version: 19,
      state: {
        soul: "loud",
        theme: "light",
        providers: [
          { id: "a", source: "custom", name: "A", enabled: true, apiFormat: "openai-compatible", baseUrl: " http://h/ ", apiKey: "", models: [], status: "unchecked", sortOrder: 0 },
        ],
        activeModel: { providerId: "a", modelId: "" },
      },
      expected: {
        "providers.a.baseUrl": "http://h/",
        soul: { proactivity: "companion", draftsOnboardingShown: false },
        theme: "light",
      },
    },
  ])("$name keeps the settings of before it and the later steps run", async ({ name, version, state, expected }) => {
    const settings = await load(version, state);
    expect(errors).toHaveBeenCalledTimes(1);
    expect(errors).toHaveBeenCalledWith(
      `[settingsStore] migration step "${name}" failed; preserving pre-step state:`,
      expect.any(TypeError),
    );
    const stored = written();
    for (const [path, value] of Object.entries(expected)) {
      const actual = path.startsWith("stored.") ? at(stored, path.slice(7)) : at(settings, path);
      expect(actual, path).toEqual(value);
    }
  });
});

describe("V0 MCP servers", () => {
  const v0 = (mcpServers: unknown) => ({ provider: "qiniu", model: "m", mcpServers });
  const mcp = () => JSON.parse(localStorage.getItem(MCP_KEY) ?? "null");

  it("creates the MCP store's record when there is none", async () => {
    await load(0, v0([{ name: "fs", command: "npx", args: ["-y", "fs"] }, { command: "nameless" }]));
    expect(mcp()).toEqual({
      state: {
        servers: {
          fs: { config: { name: "fs", command: "npx", args: ["-y", "fs"], enabled: true }, status: "disconnected", tools: [] },
        },
      },
    });
    expect(written().state.mcpServers).toBeUndefined();
  });

  it("adds only new names and leaves an existing entry alone", async () => {
    const existing = { config: { name: "fs", command: "node", enabled: false }, status: "connected", tools: [{ name: "read" }] };
    localStorage.setItem(MCP_KEY, JSON.stringify({ state: { servers: { fs: existing }, isLoading: false }, version: 0 }));
    await load(0, v0([{ name: "fs", command: "npx" }, { name: "git", url: "http://h", enabled: false }]));
    expect(mcp()).toEqual({
      state: {
        servers: {
          fs: existing,
          git: { config: { name: "git", url: "http://h", enabled: false }, status: "disconnected", tools: [] },
        },
        isLoading: false,
      },
      version: 0,
    });
  });

  it("leaves an unreadable MCP record as it is and still migrates the settings", async () => {
    localStorage.setItem(MCP_KEY, "{oops");
    const settings = await load(0, { ...v0([{ name: "fs" }]), theme: "light" });
    expect(localStorage.getItem(MCP_KEY)).toBe("{oops");
    expect(settings.theme).toBe("light");
    expect(written().state.mcpServers).toBeUndefined();
    expect(errors).not.toHaveBeenCalled();
  });
});
