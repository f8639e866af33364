import { describe, expect, it } from "vitest";
import { getModelCapabilities, getModelCapabilityTags } from "./capabilities";
import {
  getActiveApiKey,
  getActiveProvider,
  getEffectiveModel,
  providerRequiresApiKey,
  reconcileActiveProvider,
  resolveAgentTarget,
} from "./helpers";
import { PROVIDER_CONFIGS, buildDefaultProviders, providerDisplayName } from "./providers";
import type { ModelCapabilities, ModelProvider, ProviderSnapshot } from "./types";

type Caps = [boolean, ModelCapabilities["thinking"], ModelCapabilities["toolResultImages"], boolean, number, number];
const caps = ([vision, thinking, toolResultImages, documentBlock, maxOutputTokens, contextWindow]: Caps) => ({
  vision,
  thinking,
  toolResultImages,
  documentBlock,
  maxOutputTokens,
  contextWindow,
});

describe("getModelCapabilities", () => {
  it.each<[string, Caps]>([
    // exact ids
    ["claude-sonnet-4-6", [true, "anthropic", "native", true, 32768, 200000]],
    ["gpt-5.4", [true, "openai-reasoning", "workaround", false, 128000, 1048576]],
    ["MiniMax-M2.5", [false, false, "workaround", false, 8192, 204800]],
    ["gemma2", [false, false, "none", false, 8192, 8192]],
    // the part after the last "/"
    ["openai/gpt-4o", [true, false, "workaround", false, 16384, 128000]],
    ["vendor/team/deepseek-reasoner", [false, "openai-reasoning", "none", false, 8192, 128000]],
    // family rules, in order
    ["my-claude-opus-x", [true, "anthropic", "native", true, 16384, 200000]],
    ["anthropic/claude-sonnet-4.6", [true, false, "native", true, 16384, 200000]],
    ["o3-pro", [true, "openai-reasoning", "workaround", false, 16384, 128000]],
    ["gpt-5", [true, false, "workaround", false, 16384, 128000]],
    ["gpt-3.5-turbo", [false, false, "workaround", false, 16384, 128000]],
    ["deepseek-r1-250528", [false, "openai-reasoning", "none", false, 8192, 128000]],
    ["deepseek-v4-pro", [false, false, "none", false, 8192, 128000]],
    ["qwen3-coder-plus", [true, false, "workaround", false, 8192, 131072]],
    ["Qwen/Qwen2.5-72B-Instruct", [false, false, "workaround", false, 8192, 131072]],
    ["doubao-seed-2-0-code", [true, false, "workaround", false, 8192, 128000]],
    ["minimax/minimax-m2.7", [true, false, "workaround", false, 8192, 204800]],
    ["minimax/minimax-m2.5", [false, false, "workaround", false, 8192, 204800]],
    ["kimi-k2.5", [false, false, "workaround", false, 8192, 128000]],
    ["gemma3:1b", [true, false, "none", false, 8192, 128000]],
    ["gemma:7b", [false, false, "none", false, 8192, 128000]],
    ["phi3.5", [false, false, "none", false, 8192, 128000]],
    ["meta-llama/Llama-3.3-70B-Instruct", [true, false, "none", false, 8192, 128000]],
    ["glm-4.6v", [true, false, "workaround", false, 4096, 128000]],
    ["glm-5.1", [false, false, "none", false, 8192, 128000]],
    // nothing matches: the generic default
    ["gemini-3.1-pro-preview", [true, false, "workaround", false, 8192, 128000]],
    ["", [true, false, "workaround", false, 8192, 128000]],
  ])("%s", (id, expected) => {
    expect(getModelCapabilities(id)).toEqual(caps(expected));
  });

  it("gives tags in the order vision, thinking, long_context", () => {
    expect(getModelCapabilityTags("gpt-4.1")).toEqual(["vision", "long_context"]);
    expect(getModelCapabilityTags("gpt-5.4")).toEqual(["vision", "thinking", "long_context"]);
    expect(getModelCapabilityTags("deepseek-reasoner")).toEqual(["thinking"]);
    expect(getModelCapabilityTags("deepseek-chat")).toEqual([]);
  });
});

describe("catalogue", () => {
  it("lists 15 services with local and custom last", () => {
    const ids = Object.keys(PROVIDER_CONFIGS);
    expect(ids).toHaveLength(15);
    expect(ids.slice(-3)).toEqual(["ollama", "local", "custom"]);
  });

  it("starts a fresh installation with 13 providers, only the gateway enabled", () => {
    const providers = buildDefaultProviders();
    expect(providers.map((p) => p.id)).toEqual([
      "qelvor", "volcengine", "bailian", "anthropic", "openai", "deepseek", "moonshot",
      "zhipu", "minimax", "siliconflow", "qiniu", "openrouter", "ollama",
    ]);
    expect(providers.filter((p) => p.enabled).map((p) => p.id)).toEqual(["qelvor"]);
    expect(providers.map((p) => p.sortOrder)).toEqual([...Array(13).keys()]);
    const openai = providers.find((p) => p.id === "openai")!;
    expect(openai.models[0]).toEqual({ id: "gpt-4.1", label: "GPT-4.1", capabilities: ["vision", "long_context"] });
    expect(openai.capabilities).toEqual({ imageGen: true });
    expect(providers.find((p) => p.id === "anthropic")!.apiFormat).toBe("anthropic");
    expect(providers.every((p) => p.apiKey === "" && p.status === "unchecked")).toBe(true);
  });
});

function provider(id: string, fields: Partial<ModelProvider> = {}): ModelProvider {
  return {
    id,
    source: "custom",
    name: id,
    enabled: false,
    apiFormat: "openai-compatible",
    baseUrl: "",
    apiKey: "",
    models: [{ id: `${id}-m1`, label: "one" }, { id: `${id}-m2`, label: "two" }],
    status: "unchecked",
    sortOrder: 0,
    ...fields,
  };
}

describe("provider helpers", () => {
  const state: ProviderSnapshot = {
    providers: [provider("a", { enabled: true, apiKey: "ka" }), provider("b"), provider("ollama", { enabled: true })],
    activeModel: { providerId: "a", modelId: "a-m2" },
  };

  it("read the active provider, its key and model", () => {
    expect(getActiveProvider(state)?.id).toBe("a");
    expect(getActiveApiKey(state)).toBe("ka");
    expect(getEffectiveModel(state)).toBe("a-m2");
    expect(providerRequiresApiKey(state)).toBe(true);
    const orphan = { ...state, activeModel: { providerId: "gone", modelId: "x" } };
    expect(getActiveProvider(orphan)).toBeUndefined();
    expect(getActiveApiKey(orphan)).toBe("");
    expect(providerRequiresApiKey({ ...state, activeModel: { providerId: "ollama", modelId: "" } })).toBe(false);
  });

  it.each([
    ["", "a-m2", "a"],
    ["inherit", "a-m2", "a"],
    ["ollama-m1", "ollama-m1", "ollama"],
    ["b-m1", "a-m2", "a"], // listed only by a disabled provider
    ["nowhere", "a-m2", "a"],
  ])("resolveAgentTarget(%j) runs %j on provider %j", (model, modelId, providerId) => {
    const target = resolveAgentTarget(model, state);
    expect([target.modelId, target.provider?.id]).toEqual([modelId, providerId]);
  });

  it("prefers the active provider when several enabled ones list the model", () => {
    const both = {
      providers: [
        provider("b", { enabled: true, apiKey: "kb", models: [{ id: "a-m2", label: "copy" }] }),
        provider("a", { enabled: true, apiKey: "ka" }),
      ],
      activeModel: { providerId: "a", modelId: "a-m1" },
    };
    expect(resolveAgentTarget("a-m2", both).provider?.id).toBe("a");
    both.providers[1]!.enabled = false;
    expect(resolveAgentTarget("a-m2", both).provider?.id).toBe("b");
    both.providers[1]!.enabled = true;
    both.activeModel = { providerId: "b", modelId: "a-m2" };
    expect(resolveAgentTarget("a-m2", both).provider?.id).toBe("b");
  });
});

describe("reconcileActiveProvider", () => {
  type Row = [string, ModelProvider[], string, { providerId: string; modelId: string }, string[]];
  it.each<Row>([
    [
      "missing provider: first enabled one with a key",
      [provider("a", { enabled: true }), provider("b", { enabled: true, apiKey: "k" })],
      "gone",
      { providerId: "b", modelId: "b-m1" },
      ["a", "b"],
    ],
    [
      "missing provider: first enabled one when none has a key",
      [provider("a"), provider("b", { enabled: true, models: [] })],
      "gone",
      { providerId: "b", modelId: "" },
      ["b"],
    ],
    ["missing provider, none enabled: unchanged", [provider("a")], "gone", { providerId: "gone", modelId: "x" }, []],
    ["enabled: unchanged", [provider("a", { enabled: true })], "a", { providerId: "a", modelId: "x" }, ["a"]],
    ["disabled with a key: enabled", [provider("a", { apiKey: "k" })], "a", { providerId: "a", modelId: "x" }, ["a"]],
    ["disabled ollama: enabled", [provider("ollama")], "ollama", { providerId: "ollama", modelId: "x" }, ["ollama"]],
    [
      "disabled without key: the next usable provider",
      [provider("a"), provider("b", { enabled: true }), provider("c", { enabled: true, apiKey: " k " })],
      "a",
      { providerId: "c", modelId: "c-m1" },
      ["b", "c"],
    ],
    [
      "disabled without key, nothing usable: enabled after all",
      [provider("a", { apiKey: "  " }), provider("b", { enabled: true })],
      "a",
      { providerId: "a", modelId: "x" },
      ["a", "b"],
    ],
  ])("%s", (_, providers, activeId, expectedModel, expectedEnabled) => {
    const state: ProviderSnapshot = { providers, activeModel: { providerId: activeId, modelId: "x" } };
    reconcileActiveProvider(state);
    expect(state.activeModel).toEqual(expectedModel);
    expect(state.providers.filter((p) => p.enabled).map((p) => p.id)).toEqual(expectedEnabled);
  });
});

describe("providerDisplayName", () => {
  const HAN = /\p{Script=Han}/u;

  it("names every built-in provider without Chinese in the English interface, and as catalogued in the Chinese one", () => {
    const providers = buildDefaultProviders();
    expect(providers.map((p) => providerDisplayName(p, "en-US")).filter((name) => HAN.test(name))).toEqual([]);
    expect(providers.map((p) => providerDisplayName(p, "zh-CN"))).toEqual(providers.map((p) => p.name));
    const deepseek = providers.find((p) => p.id === "deepseek")!;
    expect([providerDisplayName(deepseek, "en-US"), providerDisplayName(deepseek, "zh-CN")]).toEqual(["DeepSeek", "深度求索 (DeepSeek)"]);
  });

  it("keeps a name the user gave, and the names of the user's own providers", () => {
    const deepseek = buildDefaultProviders().find((p) => p.id === "deepseek")!;
    expect(providerDisplayName({ ...deepseek, name: "我的 DeepSeek" }, "en-US")).toBe("我的 DeepSeek");
    expect(providerDisplayName({ id: "deepseek", name: "深度求索 (DeepSeek)", source: "custom" }, "en-US")).toBe("深度求索 (DeepSeek)");
  });
});
