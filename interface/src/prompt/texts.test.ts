import { describe, expect, it } from "vitest";
import golden from "./__golden__/prompt-texts.golden.json";
import windowsLines from "./texts/windows-lines.json";
import * as texts from "./texts";
import {
  DEFAULT_PERSONALITY,
  IM_CAPABILITY_TEXTS,
  PROMPT_TEXTS,
  SKILLS_GUIDANCE_TEXTS,
  defaultSoulText,
  fillPromptText,
  promptText,
  type PromptTextKey,
} from "./texts";

const GOLDEN: Record<string, string> = golden;
const goldenKeys = Object.keys(GOLDEN);
const textKeys = goldenKeys.filter((k) => !k.includes(".")) as PromptTextKey[];
const windowsKeys = goldenKeys.filter((k) => k.endsWith(".windows"));
const inlineNames = goldenKeys.filter((k) => k.startsWith("inline.")).map((k) => k.slice("inline.".length));

/** Fails with the first differing offset and the text around it on both sides. */
function expectSameBytes(actual: string, expected: string, label: string) {
  if (actual === expected) return;
  let at = 0;
  while (at < actual.length && at < expected.length && actual[at] === expected[at]) at++;
  const byte = new TextEncoder().encode(actual.slice(0, at)).length;
  const around = (s: string) => JSON.stringify(s.slice(Math.max(0, at - 20), at + 20));
  throw new Error(
    `${label}: first difference at character ${at} (byte ${byte}); lengths ${actual.length} vs ${expected.length}; ` +
      `got ${around(actual)}, want ${around(expected)}`,
  );
}

describe("fixed prompt texts", () => {
  it("has exactly the golden set of texts", () => {
    expect(Object.keys(PROMPT_TEXTS).sort()).toEqual([...textKeys].sort());
  });

  it.each(textKeys)("%s matches its golden text byte for byte", (key) => {
    expectSameBytes(promptText(key), GOLDEN[key]!, key);
    expectSameBytes(PROMPT_TEXTS[key], GOLDEN[key]!, key);
  });

  it.each(windowsKeys)("%s matches its golden text byte for byte", (goldenKey) => {
    const key = goldenKey.slice(0, -".windows".length) as PromptTextKey;
    expectSameBytes(promptText(key, { windows: true }), GOLDEN[goldenKey]!, goldenKey);
  });

  it("gives the macOS text on Windows for texts without Windows lines", () => {
    const same = textKeys.filter((k) => !windowsKeys.includes(`${k}.windows`));
    for (const key of same) expect(promptText(key, { windows: true })).toBe(GOLDEN[key]);
  });

  it.each(inlineNames)("the one-line text %s matches its golden text", (name) => {
    const value = (texts as Record<string, unknown>)[name];
    expect(typeof value).toBe("string");
    expectSameBytes(value as string, GOLDEN[`inline.${name}`]!, name);
  });

  it("finds every macOS line of the Windows table exactly once in its text", () => {
    for (const [key, pairs] of Object.entries(windowsLines as Record<string, string[][]>)) {
      const lines = PROMPT_TEXTS[key as PromptTextKey].split("\n");
      for (const [mac] of pairs) {
        expect(lines.filter((l) => l === mac), `${key}: ${mac}`).toHaveLength(1);
      }
    }
  });

  it("contains no carriage return in any form", () => {
    const all = [
      ...textKeys.flatMap((k) => [promptText(k), promptText(k, { windows: true })]),
      ...inlineNames.map((n) => (texts as Record<string, unknown>)[n] as string),
    ];
    for (const text of all) expect(text).not.toContain("\r");
  });

  it("keeps Windows paths out of the macOS persona", () => {
    expect(promptText("persona")).not.toContain("%USERPROFILE%");
    expect(promptText("persona", { windows: true })).toContain("%USERPROFILE%\\.tarnix\\skills\\{技能名}\\SKILL.md");
  });

  it("exposes the personality texts and the keyed variants", () => {
    expect(DEFAULT_PERSONALITY).toBe(GOLDEN["default-personality"]);
    expect(defaultSoulText()).toBe(GOLDEN["soul-template"]);
    expect(IM_CAPABILITY_TEXTS).toEqual({
      chat_only: GOLDEN["im-capability-chat-only"],
      read_tools: GOLDEN["im-capability-read-tools"],
      safe_tools: GOLDEN["im-capability-safe-tools"],
      full: GOLDEN["im-capability-full"],
    });
    expect(SKILLS_GUIDANCE_TEXTS).toEqual({
      shy: GOLDEN["skills-guidance-shy"],
      companion: GOLDEN["skills-guidance-companion"],
      butler: GOLDEN["skills-guidance-butler"],
    });
    expect(Object.isFrozen(PROMPT_TEXTS)).toBe(true);
  });
});

describe("fillPromptText", () => {
  it("fills the given placeholders of a text", () => {
    const filled = fillPromptText(PROMPT_TEXTS["workspace-im"], { workspacePath: "/w/报告", platform: "飞书" });
    expect(filled).toContain("\n路径: /w/报告\n");
    expect(filled).toContain("IM 频道（飞书）");
    expect(filled).not.toMatch(/\{(workspacePath|platform)\}/);
  });

  it("substitutes in one pass, so a value is never filled again", () => {
    expect(fillPromptText("{platform}|{outputDir}", { platform: "{outputDir}", outputDir: "/out" })).toBe(
      "{outputDir}|/out",
    );
    expect(fillPromptText("{n}{n}", { n: "$&{n}" })).toBe("$&{n}$&{n}");
  });

  it("leaves placeholders that are not given and every other brace alone", () => {
    expect(fillPromptText(PROMPT_TEXTS["workspace-im-no-dir"], { outputDir: "/o" })).toContain("IM 频道（{platform}）");
    for (const key of ["persona", "skills-guidance-companion", "execution-examples", "memory-mgmt"] as const) {
      const text = PROMPT_TEXTS[key];
      expect(fillPromptText(text, { workspacePath: "/w", platform: "p", outputDir: "/o", n: "3" })).toBe(text);
    }
    expect(PROMPT_TEXTS.persona).toContain("{技能名}");
    expect(PROMPT_TEXTS["skills-guidance-butler"]).toContain('{ "description": "生成每日工作日报" }');
  });

  it("refuses a name that is not a placeholder", () => {
    expect(() => fillPromptText(PROMPT_TEXTS["memory-mgmt"], { workspace: "/w" })).toThrow("{workspace}");
  });
});
