import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The host side of the seven secret commands, as the command table answers
// them: argument checks with the table's texts, the store's own results, and
// the framework's refusal when no secret store is managed.
const host = vi.hoisted(() => ({
  invoke: null as null | ((cmd: string, args: Record<string, unknown>) => Promise<unknown>),
}));
vi.mock("../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) =>
    host.invoke ? host.invoke(cmd, args ?? {}) : Promise.reject(`Command ${cmd} not found`),
}));

type Gate = (cmd: string, args: Record<string, unknown>) => Promise<void> | void;

class SecretHost {
  entries = new Map<string, string>();
  failed: string[] = [];
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  /** Runs before a command is answered: may wait, or throw the host's error text. */
  gate: Gate = () => {};
  absent = false;

  constructor(entries: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(entries)) this.entries.set(k, v);
  }

  handle = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
    this.calls.push({ cmd, args });
    if (!cmd.startsWith("secret_")) throw `Command ${cmd} not found`;
    if (this.absent) {
      throw `state not managed for field \`state\` on command \`${cmd}\`. You must call \`.manage()\` before using this command`;
    }
    const text = (key: string) => {
      if (!(key in args)) throw `invalid args \`${key}\` for command \`${cmd}\`: command ${cmd} missing required key ${key}`;
      if (typeof args[key] !== "string") throw `invalid args \`${key}\` for command \`${cmd}\`: invalid type: expected a string`;
      return args[key] as string;
    };
    await this.gate(cmd, args);
    switch (cmd) {
      case "secret_get":
        return this.entries.get(text("key")) ?? null;
      case "secret_set":
        this.entries.set(text("key"), text("value"));
        this.failed = this.failed.filter((k) => k !== args.key);
        return null;
      case "secret_delete":
        this.entries.delete(text("key"));
        this.failed = this.failed.filter((k) => k !== args.key);
        return null;
      case "secret_failed_keys":
        return [...this.failed];
      case "secret_clear_all":
        if (!Array.isArray(args.knownKeys)) {
          throw "invalid args `knownKeys` for command `secret_clear_all`: command secret_clear_all missing required key knownKeys";
        }
        this.entries.clear();
        this.failed = [];
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  };

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

function deferred() {
  let release!: () => void;
  const promise = new Promise<void>((resolve) => (release = resolve));
  return { promise, release };
}

const KEY = "tarnix-settings";
const NOT_MANAGED = "state not managed for field `state` on command `secret_get`. You must call `.manage()` before using this command";
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

let secretHost: SecretHost;
let warn: ReturnType<typeof vi.spyOn>;
let log: ReturnType<typeof vi.spyOn>;

/** A page load with this record in web storage (a text is stored as it is). */
async function start(record?: unknown) {
  if (record !== undefined) localStorage.setItem(KEY, typeof record === "string" ? record : JSON.stringify(record));
  vi.resetModules();
  const settings = await import("./settingsStore");
  const i18n = await import("../i18n");
  return { ...settings, i18n };
}

const storedText = () => localStorage.getItem(KEY) ?? "";
const stored = () => JSON.parse(storedText()) as { state: Record<string, any>; version: number };

/** A record of the version before the secret store existed, with a key in it. */
const legacyRecord = (apiKeys: Record<string, string>, provider = Object.keys(apiKeys)[0]) => ({
  state: { provider, model: "m", apiKeys, customServices: [] },
  version: 13,
});

beforeEach(() => {
  localStorage.clear();
  secretHost = new SecretHost();
  host.invoke = secretHost.handle;
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  log = vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  host.invoke = null;
  localStorage.clear();
});

describe("restore", () => {
  it("starts from the defaults without a record", async () => {
    const { useSettingsStore } = await start();
    const s = useSettingsStore.getState();
    expect(s.activeModel).toEqual({ providerId: "qelvor", modelId: "qwen3.6-plus" });
    expect(s.providers).toHaveLength(13);
    expect(s).toMatchObject({
      theme: "dark",
      language: "system",
      maxOutputTokens: 32768,
      contextWindowSize: 200000,
      sandboxEnabled: true,
      allowPrivateNetworks: true,
      closeAction: "ask",
      permissionMode: "default",
      allowSkillCommands: true,
      safety: { enableContentGuard: true, bypass: [] },
      soul: { proactivity: "companion", draftsOnboardingShown: false },
      viewMode: "chat",
      activeSystemTab: "usage",
      activeAutomationTab: "schedule",
      activeToolboxTab: "skills",
      failedSecretKeys: [],
    });
    expect(s.disabledSkills).toEqual([]);
    expect(s.agentMaxTurns).toBeUndefined();
  });

  it("hands the persisted language to the locale machinery before anything renders", async () => {
    const { i18n } = await start({ state: { language: "en-US" }, version: 27 });
    expect(i18n.getLocaleSetting()).toBe("en-US");
  });

  it("keeps the defaults for a record that is not JSON, and overwrites it with the next change", async () => {
    const { useSettingsStore } = await start("{not json");
    expect(useSettingsStore.getState().theme).toBe("dark");
    expect(storedText()).toBe("{not json");
    useSettingsStore.getState().setTheme("light");
    expect(stored()).toMatchObject({ version: 27, state: { theme: "light" } });
  });

  it("keeps the other settings when some restored members are unusable", async () => {
    const { useSettingsStore } = await start({
      state: {
        providers: "all of them",
        soul: 5,
        theme: 7,
        closeAction: "explode",
        recentModels: [{ providerId: "a", modelId: "b" }, 3],
        sidebarCollapsed: true,
        userNickname: "Ada",
        networkWhitelist: ["example.com", 4],
      },
      version: 27,
    });
    const s = useSettingsStore.getState();
    expect(s).toMatchObject({
      sidebarCollapsed: true,
      userNickname: "Ada",
      theme: "dark",
      closeAction: "ask",
      soul: { proactivity: "companion", draftsOnboardingShown: false },
      recentModels: [{ providerId: "a", modelId: "b" }],
      networkWhitelist: ["example.com"],
    });
    expect(s.providers).toHaveLength(13);
    expect(warn).toHaveBeenCalledWith('[settingsStore] restored setting "providers" is not usable; keeping its default');
  });

  it("resets the view state and repairs an active model that points nowhere", async () => {
    const { useSettingsStore } = await start({
      state: {
        viewMode: "settings",
        providers: [
          { id: "x", source: "custom", name: "X", enabled: true, apiFormat: "openai-compatible", baseUrl: "", apiKey: "", models: [{ id: "x1", label: "X1" }], status: "unchecked", sortOrder: 0 },
        ],
        activeModel: { providerId: "deleted", modelId: "old" },
      },
      version: 27,
    });
    expect(useSettingsStore.getState().viewMode).toBe("chat");
    expect(useSettingsStore.getState().activeModel).toEqual({ providerId: "x", modelId: "x1" });
  });

  it("writes only the persisted settings, never the view state", async () => {
    const { useSettingsStore } = await start();
    const s = useSettingsStore.getState();
    s.openToolbox("mcp");
    s.setToolboxSearchQuery("pdf");
    s.setUpdateChecking(true);
    s.toggleSidebar();
    const state = stored().state;
    expect(state.sidebarCollapsed).toBe(true);
    for (const key of ["viewMode", "activeToolboxTab", "toolboxSearchQuery", "updateChecking", "failedSecretKeys"]) {
      expect(state).not.toHaveProperty(key);
    }
    expect(Object.keys(state).slice(0, 5)).toEqual(["providers", "activeModel", "recentModels", "favoriteModels", "auxiliaryServices"]);
  });
});

describe("actions", () => {
  it("addProvider trims, appends, makes the first enabled provider active and stores its key", async () => {
    const { useSettingsStore } = await start();
    for (const p of useSettingsStore.getState().providers) useSettingsStore.getState().updateProvider(p.id, { enabled: false });
    const id = useSettingsStore.getState().addProvider({
      source: "custom",
      name: "Mine",
      enabled: true,
      apiFormat: "openai-compatible",
      baseUrl: " https://mine.example/v1 ",
      apiKey: "  sk-mine  ",
      models: [{ id: "mine-1", label: "Mine 1" }],
    });
    expect(id).toMatch(/^[0-9a-z]{7,}[0-9a-z]{6}$/);
    const s = useSettingsStore.getState();
    expect(s.providers.at(-1)).toMatchObject({ id, baseUrl: "https://mine.example/v1", apiKey: "sk-mine", status: "unchecked", sortOrder: 13 });
    expect(s.activeModel).toEqual({ providerId: id, modelId: "mine-1" });
    await settle();
    expect(secretHost.entries.get(`provider:${id}`)).toBe("sk-mine");
  });

  it("updateProvider writes the secret store only when the patch carries a key", async () => {
    const { useSettingsStore } = await start();
    const s = useSettingsStore.getState();
    s.updateProvider("openai", { name: "Work OpenAI" });
    await settle();
    expect(secretHost.calls).toEqual([]);
    s.updateProvider("openai", { apiKey: " sk-1 " });
    s.updateProvider("openai", { apiKey: "   " });
    await settle();
    expect(secretHost.calls).toEqual([
      { cmd: "secret_set", args: { key: "provider:openai", value: "sk-1" } },
      { cmd: "secret_delete", args: { key: "provider:openai" } },
    ]);
    expect(useSettingsStore.getState().providers.find((p) => p.id === "openai")).toMatchObject({ name: "Work OpenAI", apiKey: "" });
  });

  it("a refused secret write is a warning; memory keeps the change", async () => {
    secretHost.gate = () => {
      throw "io error: No space left on device (os error 28)";
    };
    const { useSettingsStore } = await start();
    useSettingsStore.getState().updateProvider("deepseek", { apiKey: "sk-d" });
    await settle();
    expect(warn).toHaveBeenCalledWith("[secrets] updateProvider(deepseek) failed:", "io error: No space left on device (os error 28)");
    expect(useSettingsStore.getState().providers.find((p) => p.id === "deepseek")?.apiKey).toBe("sk-d");
  });

  it.each([
    ["the active provider with another enabled one", true, { providerId: "openai", modelId: "gpt-4.1" }],
    ["the active provider with no other enabled one", false, { providerId: "qelvor", modelId: "qwen3.6-plus" }],
  ])("removeProvider of %s", async (_, otherEnabled, expected) => {
    const { useSettingsStore } = await start();
    if (otherEnabled) useSettingsStore.getState().toggleProvider("openai");
    useSettingsStore.getState().removeProvider("qelvor");
    expect(useSettingsStore.getState().activeModel).toEqual(expected);
    expect(useSettingsStore.getState().providers.some((p) => p.id === "qelvor")).toBe(false);
    await settle();
    expect(secretHost.calls).toEqual([{ cmd: "secret_delete", args: { key: "provider:qelvor" } }]);
  });

  it("selectModel keeps the five most recent, newest first, without repeats", async () => {
    const { useSettingsStore } = await start();
    const s = useSettingsStore.getState();
    for (const m of ["a", "b", "c", "d", "e", "f"]) s.selectModel("p", m);
    s.selectModel("p", "d");
    expect(useSettingsStore.getState().recentModels.map((r) => r.modelId)).toEqual(["d", "f", "e", "c", "b"]);
    expect(useSettingsStore.getState().activeModel).toEqual({ providerId: "p", modelId: "d" });
  });

  it("list toggles and reordering", async () => {
    const { useSettingsStore } = await start();
    const s = useSettingsStore.getState();
    s.toggleSkillEnabled("pdf");
    s.toggleSkillEnabled("my-skill");
    s.toggleSkillEnabled("pdf");
    s.toggleFavorite("a", "1");
    s.toggleFavorite("b", "2");
    s.toggleFavorite("a", "1");
    s.reorderProviders(["openai", "qelvor"]);
    const after = useSettingsStore.getState();
    expect(after.disabledSkills).toEqual(["my-skill"]);
    expect(after.favoriteModels).toEqual([{ providerId: "b", modelId: "2" }]);
    expect(after.providers.find((p) => p.id === "openai")?.sortOrder).toBe(0);
    expect(after.providers.find((p) => p.id === "qelvor")?.sortOrder).toBe(1);
    expect(after.providers.find((p) => p.id === "zhipu")?.sortOrder).toBe(-1);

    const before = useSettingsStore.getState();
    before.autoDisableProjectSkills(["my-skill"]);
    expect(useSettingsStore.getState()).toBe(before);
    before.autoDisableProjectSkills(["proj-a", "my-skill", "proj-a"]);
    expect(useSettingsStore.getState().disabledSkills).toEqual(["my-skill", "proj-a"]);
  });

  it("setLanguage tells the locale machinery first, then stores the value", async () => {
    const { useSettingsStore, i18n } = await start();
    const seen: string[] = [];
    i18n.subscribeLocale(() => seen.push(`${i18n.getLocaleSetting()} while stored ${useSettingsStore.getState().language}`));
    useSettingsStore.getState().setLanguage("zh-CN");
    expect(seen).toEqual(["zh-CN while stored system"]);
    expect(useSettingsStore.getState().language).toBe("zh-CN");
    expect(stored().state.language).toBe("zh-CN");
  });

  it("view actions", async () => {
    const { useSettingsStore } = await start();
    const s = useSettingsStore.getState();
    s.openSystemSettings("about");
    expect(useSettingsStore.getState()).toMatchObject({ viewMode: "settings", activeSystemTab: "about" });
    s.openSystemSettings();
    expect(useSettingsStore.getState().activeSystemTab).toBe("about");
    s.openAutomation();
    expect(useSettingsStore.getState()).toMatchObject({ viewMode: "automation", activeAutomationTab: "schedule" });
    s.openToolbox("mcp");
    s.setToolboxSearchQuery("git");
    s.setInstallingItem({ name: "git" });
    s.setActiveToolboxTab("agents");
    expect(useSettingsStore.getState()).toMatchObject({ activeToolboxTab: "agents", toolboxSearchQuery: "" });
    s.setToolboxSearchQuery("x");
    s.closeToolbox();
    expect(useSettingsStore.getState()).toMatchObject({ viewMode: "chat", installingItem: null, toolboxSearchQuery: "" });
  });

  it("soul and safety setters keep the other member", async () => {
    const { useSettingsStore } = await start();
    const s = useSettingsStore.getState();
    s.setProactivity("butler");
    s.setDraftsOnboardingShown(true);
    s.setContentGuardEnabled(false);
    expect(useSettingsStore.getState().soul).toEqual({ proactivity: "butler", draftsOnboardingShown: true });
    expect(useSettingsStore.getState().safety).toEqual({ enableContentGuard: false, bypass: [] });
  });

  it("clearAllStoredKeys clears the secret store with every known name and empties the keys", async () => {
    secretHost = new SecretHost({ "provider:openai": "sk-o", "aux:webSearch": "ws" });
    secretHost.failed = ["provider:zhipu"];
    host.invoke = secretHost.handle;
    const { useSettingsStore, bootstrapSecrets } = await start({
      state: { auxiliaryServices: { webSearch: { provider: "brave", apiKey: "", baseUrl: "" } } },
      version: 27,
    });
    await bootstrapSecrets();
    expect(useSettingsStore.getState().failedSecretKeys).toEqual(["provider:zhipu"]);
    secretHost.calls = [];
    await useSettingsStore.getState().clearAllStoredKeys();
    expect(secretHost.calls).toHaveLength(1);
    expect(secretHost.calls[0]!.cmd).toBe("secret_clear_all");
    expect(secretHost.calls[0]!.args.knownKeys).toEqual([
      ...useSettingsStore.getState().providers.map((p) => `provider:${p.id}`),
      "aux:webSearch",
      "aux:imageGen",
    ]);
    const s = useSettingsStore.getState();
    expect(s.providers.every((p) => p.apiKey === "")).toBe(true);
    expect(s.auxiliaryServices.webSearch?.apiKey).toBe("");
    expect(s.failedSecretKeys).toEqual([]);
    expect(secretHost.entries.size).toBe(0);
  });
});

describe("keys and web storage", () => {
  it("no key entered through an action ever reaches web storage", async () => {
    const { useSettingsStore } = await start();
    const s = useSettingsStore.getState();
    const steps: Array<() => void> = [
      () => s.updateProvider("openai", { apiKey: "SECRET-1" }),
      () => s.addProvider({ source: "custom", name: "C", enabled: true, apiFormat: "anthropic", apiKey: "SECRET-2", models: [] }),
      () => s.setAuxiliaryWebSearch({ provider: "tavily", apiKey: "SECRET-3", baseUrl: "" }),
      () => s.setAuxiliaryImageGen({ baseUrl: "", apiKey: "SECRET-4", model: "dall-e-3" }),
      () => s.toggleProvider("openai"),
      () => s.selectModel("openai", "gpt-4o"),
      () => s.setProviderStatus("openai", "verified", undefined, 120),
    ];
    for (const step of steps) {
      step();
      expect(storedText()).not.toContain("SECRET");
    }
    await settle();
    expect(storedText()).not.toContain("SECRET");
    expect(useSettingsStore.getState().providers.find((p) => p.id === "openai")?.apiKey).toBe("SECRET-1");
    expect(useSettingsStore.getState().auxiliaryServices.webSearch?.apiKey).toBe("SECRET-3");
  });

  it("after the bootstrap the record shows empty keys while memory holds them", async () => {
    secretHost = new SecretHost({ "provider:openai": "sk-o", "provider:deepseek": "sk-d", "aux:imageGen": "ig" });
    host.invoke = secretHost.handle;
    const { useSettingsStore, bootstrapSecrets } = await start({
      state: { auxiliaryServices: { imageGen: { baseUrl: "", apiKey: "", model: "dall-e-2" } } },
      version: 27,
    });
    await bootstrapSecrets();
    const s = useSettingsStore.getState();
    expect(s.providers.find((p) => p.id === "openai")?.apiKey).toBe("sk-o");
    expect(s.providers.find((p) => p.id === "deepseek")?.apiKey).toBe("sk-d");
    expect(s.auxiliaryServices.imageGen?.apiKey).toBe("ig");
    s.toggleSidebar();
    for (const p of stored().state.providers) expect(p.apiKey).toBe("");
    expect(stored().state.auxiliaryServices.imageGen.apiKey).toBe("");
    expect(secretHost.commands().filter((c) => c === "secret_set")).toEqual([]);
  });
});

describe("bootstrapSecrets", () => {
  it("moves keys left in web storage into the secret store, each leaving web storage once accepted", async () => {
    const gates = new Map([["provider:openai", deferred()], ["provider:deepseek", deferred()]]);
    secretHost.gate = (cmd, args) => (cmd === "secret_set" ? gates.get(args.key as string)?.promise : undefined);
    const { useSettingsStore, bootstrapSecrets } = await start(legacyRecord({ openai: "sk-old-o", deepseek: "sk-old-d" }));
    expect(storedText()).toContain("sk-old-o");
    expect(storedText()).toContain("sk-old-d");

    const done = bootstrapSecrets();
    await settle();
    expect(secretHost.calls.filter((c) => c.cmd === "secret_set").map((c) => c.args)).toEqual([
      { key: "provider:openai", value: "sk-old-o" },
      { key: "provider:deepseek", value: "sk-old-d" },
    ]);
    expect(storedText()).toContain("sk-old-o");

    gates.get("provider:openai")!.release();
    await settle();
    expect(storedText()).not.toContain("sk-old-o");
    expect(storedText()).toContain("sk-old-d");

    gates.get("provider:deepseek")!.release();
    await done;
    expect(storedText()).not.toContain("sk-old");
    expect(log).toHaveBeenCalledWith("[secrets] migrated 2 legacy plaintext key(s) to encrypted store");
    expect(secretHost.entries.get("provider:openai")).toBe("sk-old-o");
    expect(useSettingsStore.getState().providers.find((p) => p.id === "deepseek")?.apiKey).toBe("sk-old-d");
  });

  it("keeps in web storage a key the secret store refused, and only that one", async () => {
    secretHost.gate = (cmd, args) => {
      if (cmd === "secret_set" && args.key === "provider:deepseek") throw "io error: Read-only file system (os error 30)";
    };
    const { useSettingsStore, bootstrapSecrets } = await start(legacyRecord({ openai: "sk-old-o", deepseek: "sk-old-d" }));
    await bootstrapSecrets();
    expect(warn).toHaveBeenCalledWith(
      "[secrets] backfill failed, staying in plaintext-fallback mode:",
      "io error: Read-only file system (os error 30)",
    );
    expect(storedText()).not.toContain("sk-old-o");
    expect(storedText()).toContain("sk-old-d");
    useSettingsStore.getState().toggleSidebar();
    expect(storedText()).toContain("sk-old-d");
    expect(useSettingsStore.getState().providers.find((p) => p.id === "deepseek")?.apiKey).toBe("sk-old-d");
  });

  it("takes the secret store's value over the one web storage kept", async () => {
    secretHost = new SecretHost({ "provider:openai": "sk-newer" });
    host.invoke = secretHost.handle;
    const { useSettingsStore, bootstrapSecrets } = await start(legacyRecord({ openai: "sk-old-o" }));
    await bootstrapSecrets();
    expect(useSettingsStore.getState().providers.find((p) => p.id === "openai")?.apiKey).toBe("sk-newer");
    expect(storedText()).not.toContain("sk-old-o");
    expect(secretHost.commands()).not.toContain("secret_set");
  });

  it("keeps a key the user typed while the store was being read, and the store ends with it", async () => {
    secretHost = new SecretHost({ "provider:openai": "sk-stored" });
    host.invoke = secretHost.handle;
    const reads = deferred();
    secretHost.gate = (cmd) => (cmd === "secret_get" ? reads.promise : undefined);
    const { useSettingsStore, bootstrapSecrets } = await start(legacyRecord({ deepseek: "sk-old-d" }));

    const done = bootstrapSecrets();
    await settle();
    useSettingsStore.getState().updateProvider("openai", { apiKey: "sk-typed-o" });
    useSettingsStore.getState().updateProvider("deepseek", { apiKey: "sk-typed-d" });
    reads.release();
    await done;
    await settle();

    const providers = useSettingsStore.getState().providers;
    expect(providers.find((p) => p.id === "openai")?.apiKey).toBe("sk-typed-o");
    expect(providers.find((p) => p.id === "deepseek")?.apiKey).toBe("sk-typed-d");
    expect(secretHost.entries.get("provider:openai")).toBe("sk-typed-o");
    expect(secretHost.entries.get("provider:deepseek")).toBe("sk-typed-d");
    expect(storedText()).not.toContain("sk-");
  });

  it("reports keys the host could not decrypt", async () => {
    secretHost.failed = ["provider:openai"];
    const { useSettingsStore, bootstrapSecrets } = await start();
    await bootstrapSecrets();
    expect(useSettingsStore.getState().failedSecretKeys).toEqual(["provider:openai"]);
    expect(warn).toHaveBeenCalledWith("[secrets] decrypt failed for keys:", ["provider:openai"]);
  });

  it("without a secret store keeps keys in memory only and says so once", async () => {
    secretHost.absent = true;
    const { useSettingsStore, bootstrapSecrets } = await start(legacyRecord({ openai: "sk-old-o" }));
    await expect(bootstrapSecrets()).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledTimes(1);
    expect(warn).toHaveBeenCalledWith("[secrets] bootstrap read failed, staying in plaintext-fallback mode:", NOT_MANAGED);

    const s = useSettingsStore.getState();
    expect(s.providers.find((p) => p.id === "openai")?.apiKey).toBe("sk-old-o");
    const commandsBefore = secretHost.calls.length;
    s.updateProvider("deepseek", { apiKey: "sk-new-d" });
    s.setAuxiliaryWebSearch({ provider: "brave", apiKey: "sk-new-ws", baseUrl: "" });
    await s.clearAllStoredKeys();
    s.updateProvider("zhipu", { apiKey: "sk-new-z" });
    await settle();

    expect(warn).toHaveBeenCalledTimes(1);
    expect(secretHost.calls.length).toBe(commandsBefore);
    expect(useSettingsStore.getState().providers.find((p) => p.id === "zhipu")?.apiKey).toBe("sk-new-z");
    expect(storedText()).not.toContain("sk-new");
  });

  it("without a secret store leaves the keys of earlier versions where they are", async () => {
    secretHost.absent = true;
    const { useSettingsStore, bootstrapSecrets } = await start(legacyRecord({ openai: "sk-old-o" }));
    await bootstrapSecrets();
    useSettingsStore.getState().toggleSidebar();
    expect(stored().state.providers.find((p: { id: string }) => p.id === "openai").apiKey).toBe("sk-old-o");
  });
});
