import { describe, expect, it } from "vitest";
import { STRING_TABLES } from "../i18n";
import { needsProviderSetup, scenarioPromptKeys, scenarioPromptText } from "./welcome";

describe("needsProviderSetup", () => {
  const cases: Array<[string, Array<{ id: string; apiKey: string }>, boolean]> = [
    ["no providers", [], true],
    ["only blank keys", [{ id: "anthropic", apiKey: "  " }, { id: "openai", apiKey: "" }], true],
    ["a local provider without a key", [{ id: "anthropic", apiKey: "" }, { id: "ollama", apiKey: "" }], false],
    ["one provider with a key", [{ id: "anthropic", apiKey: "" }, { id: "deepseek", apiKey: "sk-1" }], false],
  ];
  it.each(cases)("%s", (_name, providers, expected) => {
    expect(needsProviderSetup(providers)).toBe(expected);
  });
});

describe("scenario prompts", () => {
  const t = STRING_TABLES["en-US"];
  it("offers the default four without a scenario and a scenario's own four with one", () => {
    expect(scenarioPromptKeys(null)).toEqual(["default1", "default2", "default3", "default4"]);
    expect(scenarioPromptKeys("web")).toEqual(["web1", "web2", "web3", "web4"]);
  });

  it("puts the full prompt into the composer when there is one, else the short text", () => {
    expect(scenarioPromptText(t, "data1")).toBe(t.chat.scenarioFullPrompts.data1);
    expect(scenarioPromptText(t, "office2")).toBe("List files larger than 100MB in my Downloads folder");
  });
});
