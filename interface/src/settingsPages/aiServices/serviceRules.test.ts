import { describe, expect, it } from "vitest";
import { STRING_TABLES } from "../../i18n";
import { buildDefaultProviders } from "../../settings/providers";
import type { ModelProvider } from "../../settings/types";
import {
  anyStoredKey,
  buildProviderGroups,
  filterProviderGroups,
  isOptionAdded,
  listedProviders,
  mergeFetchedModels,
  modelSummary,
  sendsKeyInClear,
} from "./serviceRules";

const texts = STRING_TABLES["en-US"].settings;
const groups = buildProviderGroups(texts);
const option = (id: string) => groups.flatMap((g) => g.options).find((o) => o.id === id)!;

function providers(patches: Record<string, Partial<ModelProvider>> = {}): ModelProvider[] {
  return buildDefaultProviders().map((p) => ({ ...p, ...(patches[p.id] ?? {}) }));
}

describe("sendsKeyInClear", () => {
  it.each([
    ["http://10.255.255.1:9", true],
    ["http://models.example.com/v1", true],
    ["HTTP://192.168.1.20:8000", true],
    ["http://localhost.evil.com:8080", true],
    ["http://127.0.0.1.nip.io", true],
    ["http://[fe80::1]:80", true],
    ["https://models.example.com", false],
    ["http://localhost:11434", false],
    ["http://LocalHost:8080", false],
    ["http://127.0.0.1:8080/v1", false],
    ["http://127.9.8.7", false],
    ["http://[::1]:1234", false],
    ["  http://10.0.0.1  ", true],
    ["", false],
    ["models.example.com", false],
  ])("%s → %s", (address, expected) => {
    expect(sendsKeyInClear(address)).toBe(expected);
  });
});

describe("isOptionAdded", () => {
  it("takes a built-in option whose provider is enabled or holds a key, whatever its name", () => {
    const list = providers({
      anthropic: { enabled: true, name: "My Claude" },
      openai: { apiKey: "sk-1", name: "Work" },
      deepseek: { name: "Anthropic" },
    });
    expect(isOptionAdded(option("anthropic"), list)).toBe(true);
    expect(isOptionAdded(option("openai"), list)).toBe(true);
    // A disabled provider without a key that happens to bear another option's name takes nothing.
    expect(isOptionAdded(option("deepseek"), list)).toBe(false);
    expect(isOptionAdded(option("moonshot"), list)).toBe(false);
  });

  it("never takes a custom option", () => {
    const list = [
      ...providers(),
      { ...providers()[0]!, id: "abc", source: "custom" as const, name: texts.customApiOpenai, enabled: true },
    ];
    expect(isOptionAdded(option("__custom_openai__"), list)).toBe(false);
    expect(isOptionAdded(option("__custom_anthropic__"), list)).toBe(false);
  });
});

describe("the option list", () => {
  it("groups cloud services, Ollama and the two custom kinds, with their formats", () => {
    expect(groups.map((g) => [g.key, g.options.map((o) => `${o.id}:${o.format}`)])).toEqual([
      [
        "cloud",
        [
          "anthropic:anthropic",
          "openai:openai-compatible",
          "deepseek:openai-compatible",
          "moonshot:openai-compatible",
          "zhipu:openai-compatible",
          "minimax:openai-compatible",
          "volcengine:openai-compatible",
          "bailian:openai-compatible",
          "siliconflow:openai-compatible",
          "qiniu:openai-compatible",
          "openrouter:openai-compatible",
        ],
      ],
      ["local", ["ollama:openai-compatible"]],
      ["custom", ["__custom_openai__:openai-compatible", "__custom_anthropic__:anthropic"]],
    ]);
  });

  it.each([
    ["", ["cloud", "local", "custom"], 14],
    ["  ", ["cloud", "local", "custom"], 14],
    ["ANTHROPIC", ["cloud", "custom"], 2],
    ["olla", ["local"], 1],
    ["no such service", [], 0],
  ])("search %j keeps groups %j with %i options", (search, keys, count) => {
    const kept = filterProviderGroups(groups, search);
    expect(kept.map((g) => g.key)).toEqual(keys);
    expect(kept.flatMap((g) => g.options)).toHaveLength(count);
  });
});

describe("listedProviders", () => {
  it("lists configured, enabled or keyed providers, enabled first, then by position", () => {
    const list = providers({
      qelvor: { enabled: false },
      openai: { userAdded: true },
      zhipu: { apiKey: "  " },
      moonshot: { apiKey: "k" },
      ollama: { enabled: true },
      anthropic: { enabled: true },
    });
    expect(listedProviders(list).map((p) => p.id)).toEqual(["anthropic", "ollama", "openai", "moonshot"]);
  });
});

describe("model lists", () => {
  const m = (id: string, extra = {}) => ({ id, label: id.toUpperCase(), ...extra });

  it.each([
    [[], ""],
    [[m("a")], "A"],
    [[m("a"), m("b")], "A, B"],
    [[m("a"), m("b"), m("c"), m("d")], "A, B +2"],
    [[{ id: "x", label: "" }], "x"],
  ])("summary of %j is %j", (models, expected) => {
    expect(modelSummary(models)).toBe(expected);
  });

  it("keeps hand-added models the service did not list after the fetched ones", () => {
    const working = [m("old"), m("mine", { isCustom: true }), m("gpt-4o", { isCustom: true })];
    const fetched = [m("gpt-4o"), m("o3")];
    expect(mergeFetchedModels(fetched, working).map((x) => x.id)).toEqual(["gpt-4o", "o3", "mine"]);
  });
});

describe("anyStoredKey", () => {
  it.each([
    [{}, {}, false],
    [{ openai: { apiKey: "sk" } }, {}, true],
    [{}, { webSearch: { provider: "tavily" as const, apiKey: "tv", baseUrl: "" } }, true],
    [{}, { imageGen: { apiKey: "ig", baseUrl: "", model: "dall-e-3" } }, true],
    [{}, { webSearch: { provider: "searxng" as const, apiKey: " ", baseUrl: "http://x" } }, false],
  ])("providers %j, auxiliary %j → %s", (patches, auxiliary, expected) => {
    expect(anyStoredKey(providers(patches), auxiliary)).toBe(expected);
  });
});
