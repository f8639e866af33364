import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  STRING_TABLES,
  detectSystemLocale,
  formatMessage,
  getLocaleSetting,
  getStrings,
  initLocaleSetting,
  resolveLocale,
  setLocaleSetting,
  subscribeLocale,
} from ".";

function stubLanguage(nav: { language?: string; userLanguage?: string }) {
  vi.stubGlobal("navigator", nav);
}

beforeEach(() => initLocaleSetting("system"));
afterEach(() => initLocaleSetting("system"));

describe("detectSystemLocale", () => {
  it.each([
    [{ language: "zh-CN" }, "zh-CN"],
    [{ language: "zh-TW" }, "zh-CN"],
    [{ language: "zh-HK" }, "zh-CN"],
    [{ language: "zh" }, "zh-CN"],
    [{ language: "en-US" }, "en-US"],
    [{ language: "de-DE" }, "en-US"],
    [{ language: "" }, "en-US"],
    [{}, "en-US"],
    [{ language: "", userLanguage: "zh-CN" }, "zh-CN"],
    [{ userLanguage: "fr-FR" }, "en-US"],
  ] as const)("web-view language %j resolves to %s", (nav, expected) => {
    stubLanguage(nav);
    expect(detectSystemLocale()).toBe(expected);
  });
});

describe("resolveLocale and getStrings", () => {
  it("resolves an explicit setting to itself whatever the system language", () => {
    stubLanguage({ language: "zh-CN" });
    expect(resolveLocale("en-US")).toBe("en-US");
    stubLanguage({ language: "de-DE" });
    expect(resolveLocale("zh-CN")).toBe("zh-CN");
  });

  it("resolves \"system\" again on every call", () => {
    stubLanguage({ language: "zh-TW" });
    expect(getStrings()).toBe(STRING_TABLES["zh-CN"]);
    stubLanguage({ language: "en-GB" });
    expect(getStrings()).toBe(STRING_TABLES["en-US"]);
  });

  it("initLocaleSetting changes getStrings at once without notifying anyone", () => {
    stubLanguage({ language: "en-US" });
    const listener = vi.fn();
    const unsubscribe = subscribeLocale(listener);
    initLocaleSetting("zh-CN");
    expect(getLocaleSetting()).toBe("zh-CN");
    expect(getStrings().common.save).toBe("保存");
    expect(listener).not.toHaveBeenCalled();
    unsubscribe();
  });
});

describe("setLocaleSetting", () => {
  it("calls every listener once when the value changes, none when it is equal", () => {
    const a = vi.fn();
    const b = vi.fn();
    const offA = subscribeLocale(a);
    const offB = subscribeLocale(b);

    setLocaleSetting("system");
    expect(a).not.toHaveBeenCalled();

    setLocaleSetting("en-US");
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(1);
    expect(getLocaleSetting()).toBe("en-US");

    setLocaleSetting("en-US");
    expect(a).toHaveBeenCalledTimes(1);

    offA();
    setLocaleSetting("zh-CN");
    expect(a).toHaveBeenCalledTimes(1);
    expect(b).toHaveBeenCalledTimes(2);
    expect(getStrings().common.cancel).toBe("取消");
    offB();
  });
});

describe("formatMessage", () => {
  it.each([
    ["{name} has {count} files", { name: "A" }, "A has {count} files"],
    ["{name} has {count} files", { name: "A", count: 0 }, "A has 0 files"],
    ["flag {v}", { v: false }, "flag false"],
    ["[{v}]", { v: "" }, "[]"],
    ["[{v}]", { v: null }, "[{v}]"],
    ["[{v}]", { v: undefined }, "[{v}]"],
    ["{n} and {n} again", { n: 3 }, "3 and 3 again"],
    ["keep { spaced } and {a-b} and {} and {{x}}", { x: 1 }, "keep { spaced } and {a-b} and {} and {1}"],
    ["{snake_case1}", { snake_case1: "ok" }, "ok"],
    ["no placeholders", { name: "x" }, "no placeholders"],
    ["{toString}", {}, "{toString}"],
  ] as const)("%s with %j gives %s", (template, values, expected) => {
    expect(formatMessage(template, values as Record<string, unknown>)).toBe(expected);
  });

  it("fills the placeholders of a real table text", () => {
    expect(formatMessage(STRING_TABLES["en-US"].diagnostic.categorySummaryMixed, { pass: 3, warn: 1, fail: 0 })).toBe(
      "3 passed · 1 warn · 0 failed",
    );
  });
});
