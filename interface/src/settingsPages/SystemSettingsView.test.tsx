import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanupRendered, click, renderForTest } from "../testRender";

// Which of the parts not built yet a test pretends are there.
const parts = vi.hoisted(() => ({ built: new Set<string>() }));
vi.mock("../base/unbuilt", async (importOriginal) => {
  const real = await importOriginal<typeof import("../base/unbuilt")>();
  return { ...real, isUnbuilt: (name: string) => !parts.built.has(name) && real.isUnbuilt(name) };
});
vi.mock("../platform/bridge", async () => (await import("../platform/memoryHost")).createMemoryHost());

type Modules = {
  view: typeof import("./SystemSettingsView");
  settings: typeof import("../settings/settingsStore");
  i18n: typeof import("../i18n");
};
let m: Modules;

beforeEach(async () => {
  vi.resetModules();
  window.localStorage.clear();
  parts.built.clear();
  m = {
    view: await import("./SystemSettingsView"),
    settings: await import("../settings/settingsStore"),
    i18n: await import("../i18n"),
  };
  m.i18n.setLocaleSetting("en-US");
});

afterEach(() => cleanupRendered());

function render(): HTMLElement {
  return renderForTest(<m.view.SystemSettingsView />).container;
}

const tabIds = (root: HTMLElement) => [...root.querySelectorAll("[data-settings-tab]")].map((b) => b.getAttribute("data-settings-tab"));
const tabLabels = (root: HTMLElement) => [...root.querySelectorAll("[data-settings-tab]")].map((b) => b.textContent);
const shownPage = (root: HTMLElement) => root.querySelector("[data-settings-page]")?.getAttribute("data-settings-page");
const currentTab = (root: HTMLElement) =>
  [...root.querySelectorAll("[data-settings-tab][aria-current=page]")].map((b) => b.getAttribute("data-settings-tab"));

describe("the system-settings view", () => {
  it("shows the tabs in order, without those of parts this build lacks", () => {
    const root = render();
    expect(tabIds(root)).toEqual(["usage", "ai-services", "personal-memory", "soul", "sandbox", "general", "diagnostic", "feedback", "about"]);
    expect(tabLabels(root)).toEqual(["Usage Stats", "Models", "Personal Memory", "Tarnix's Personality", "Security", "Preferences", "Diagnostic", "Feedback", "Version"]);
    // Every tab has an icon of its own.
    const icons = [...root.querySelectorAll("[data-settings-tab] svg")].map((svg) => svg.getAttribute("class"));
    expect(icons).toHaveLength(9);
    expect(new Set(icons).size).toBe(9);
  });

  it("shows the messaging tab in its place once that part is there", () => {
    parts.built.add("im");
    const root = render();
    expect(tabIds(root)).toEqual([
      "usage",
      "ai-services",
      "im-channels",
      "personal-memory",
      "soul",
      "sandbox",
      "general",
      "diagnostic",
      "feedback",
      "about",
    ]);
  });

  it("labels the tabs in Chinese too", () => {
    m.i18n.setLocaleSetting("zh-CN");
    expect(tabLabels(render())).toEqual(["用量", "模型", "记忆", "性格", "安全", "偏好", "诊断", "反馈", "版本"]);
  });

  it.each([
    ["usage", "usage"],
    ["about", "about"],
    ["sandbox", "sandbox"],
    ["no-such-tab", "general"],
    ["", "general"],
    // A tab of a part this build lacks is not there to show.
    ["im-channels", "general"],
    ["soul", "soul"],
  ])("for the tab %j shows the page of %j, its tab highlighted", (tab, page) => {
    m.settings.useSettingsStore.getState().openSystemSettings(tab);
    const root = render();
    expect(shownPage(root)).toBe(page);
    expect(currentTab(root)).toEqual([page]);
  });

  it("chooses the tab that is clicked and shows its page", () => {
    const root = render();
    expect(shownPage(root)).toBe("usage");
    click(root.querySelector('[data-settings-tab="diagnostic"]'));
    expect(m.settings.useSettingsStore.getState().activeSystemTab).toBe("diagnostic");
    expect(shownPage(root)).toBe("diagnostic");
    expect(currentTab(root)).toEqual(["diagnostic"]);
  });
});
