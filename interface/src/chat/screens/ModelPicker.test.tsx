import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useRef, useState } from "react";
import { act, cleanupRendered, click, renderForTest } from "../../testRender";

vi.mock("../../platform/bridge", async () => (await import("../../platform/memoryHost")).createMemoryHost());

import { setLocaleSetting } from "../../i18n";
import { useSettingsStore, type ModelProvider } from "../../settings/settingsStore";
import { useEscapeKey } from "../../components/ui/useEscapeKey";
import { ModelPicker } from "./ModelPicker";
// The parts the controls lead to (previews, the settings pages) are in the build.
vi.mock("./unbuiltParts", () => ({ canPreviewFiles: () => true, hasSettingsPages: () => true, canPromoteProjects: () => true }));

function provider(id: string, name: string, models: string[], extra: Partial<ModelProvider> = {}): ModelProvider {
  return {
    id,
    source: "builtin",
    name,
    enabled: true,
    apiFormat: "openai-compatible",
    baseUrl: "",
    apiKey: "k",
    models: models.map((m) => ({ id: m, label: m.toUpperCase() })),
    status: "unchecked",
    sortOrder: 0,
    ...extra,
  };
}

let dialogClosed = 0;

/** The picker under its button, inside a dialog that Escape would close. */
function Host() {
  const anchorRef = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(true);
  useEscapeKey(true, () => dialogClosed++);
  return (
    <div>
      <div ref={anchorRef} className="relative">
        <button type="button" data-slot="anchor" onClick={() => setOpen((o) => !o)}>
          model
        </button>
        <ModelPicker open={open} onClose={() => setOpen(false)} anchorRef={anchorRef} />
      </div>
      <p data-slot="outside">outside</p>
    </div>
  );
}

const picker = () => document.querySelector("[data-slot=model-picker]");
const sections = () =>
  [...document.querySelectorAll("[data-slot=model-picker] section")].map((s) => [
    s.getAttribute("data-section") === "provider" ? s.getAttribute("data-provider") : s.getAttribute("data-section"),
    [...s.querySelectorAll("[data-slot=model-row]")].map((r) => r.getAttribute("data-model")),
  ]);
const row = (section: string, model: string) =>
  document.querySelector(`[data-slot=model-picker] section[data-section=${section}] [data-model='${model}']`) ??
  document.querySelector(`[data-slot=model-picker] section[data-provider=${section}] [data-model='${model}']`);
const search = (text: string) => {
  const input = document.querySelector<HTMLInputElement>("[data-slot=model-picker] input")!;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
};
const settings = () => useSettingsStore.getState();

beforeEach(() => {
  setLocaleSetting("en-US");
  dialogClosed = 0;
  useSettingsStore.setState({
    providers: [
      provider("openai", "OpenAI", ["gpt-4o", "gpt-4.1"]),
      provider("deepseek", "DeepSeek", ["deepseek-chat"]),
      provider("off", "Switched Off", ["old-model"], { enabled: false }),
      provider("empty", "Empty", []),
    ],
    activeModel: { providerId: "openai", modelId: "gpt-4o" },
    favoriteModels: [
      { providerId: "deepseek", modelId: "deepseek-chat" },
      { providerId: "off", modelId: "old-model" },
      { providerId: "openai", modelId: "removed" },
    ],
    recentModels: [
      { providerId: "openai", modelId: "gpt-4o" },
      { providerId: "openai", modelId: "gpt-4.1" },
    ],
    viewMode: "chat",
  });
});

afterEach(cleanupRendered);

describe("the model picker", () => {
  it("lists resolvable favourites, recent models and every usable provider's models", () => {
    renderForTest(<Host />);
    expect(sections()).toEqual([
      ["favorites", ["deepseek-chat"]],
      ["recent", ["gpt-4o", "gpt-4.1"]],
      ["openai", ["gpt-4o", "gpt-4.1"]],
      ["deepseek", ["deepseek-chat"]],
    ]);
    // Recent rows are never marked active; the provider group's row is.
    expect(row("recent", "gpt-4o")!.querySelector("[data-slot=active-mark]")).toBeNull();
    expect(row("openai", "gpt-4o")!.querySelector("[data-slot=active-mark]")).not.toBeNull();
  });

  it("a provider's name in the search shows all its models and the matching favourites and recent ones", () => {
    renderForTest(<Host />);
    search("  DEEPSEEK ");
    expect(sections()).toEqual([
      ["favorites", ["deepseek-chat"]],
      ["deepseek", ["deepseek-chat"]],
    ]);
    search("nothing like it");
    expect(sections()).toEqual([]);
    expect(picker()!.textContent).toContain("No models found");
  });

  it("names its sections and its empty result in the interface's language", () => {
    setLocaleSetting("zh-CN");
    renderForTest(<Host />);
    const headers = picker()!.textContent!;
    expect(headers).toContain("收藏");
    expect(headers).toContain("最近使用");
    expect(headers).not.toMatch(/Favorites|Recent/);
    search("nothing like it");
    expect(picker()!.textContent).toContain("没有找到模型");
  });

  it("choosing a recent model makes it active, puts it first in the recent list and closes", () => {
    renderForTest(<Host />);
    click(row("recent", "gpt-4.1"));
    expect(settings().activeModel).toEqual({ providerId: "openai", modelId: "gpt-4.1" });
    expect(settings().recentModels.map((r) => r.modelId)).toEqual(["gpt-4.1", "gpt-4o"]);
    expect(picker()).toBeNull();
  });

  it("the star toggles a favourite without selecting", () => {
    renderForTest(<Host />);
    click(row("openai", "gpt-4.1")!.querySelector("[data-slot=favorite-star]"));
    expect(settings().favoriteModels.map((f) => f.modelId)).toContain("gpt-4.1");
    expect(settings().activeModel.modelId).toBe("gpt-4o");
    expect(picker()).not.toBeNull();
  });

  it("with every provider disabled it offers the settings instead", () => {
    useSettingsStore.setState({ providers: settings().providers.map((p) => ({ ...p, enabled: false })) });
    renderForTest(<Host />);
    expect(picker()!.textContent).toContain("No AI services yet");
    const button = [...picker()!.querySelectorAll("button")].find((b) => b.textContent === "Tarnix System Settings");
    click(button);
    expect(settings().viewMode).toBe("settings");
    expect(picker()).toBeNull();
  });

  it("Escape closes the picker without closing the enclosing dialog", () => {
    renderForTest(<Host />);
    act(() => {
      document.querySelector("[data-slot=model-picker] input")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    expect(picker()).toBeNull();
    expect(dialogClosed).toBe(0);
  });

  it("a mouse-down outside the picker and its button closes it; inside the button it does not", async () => {
    renderForTest(<Host />);
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    act(() => {
      document.querySelector("[data-slot=anchor]")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(picker()).not.toBeNull();
    act(() => {
      document.querySelector("[data-slot=outside]")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    });
    expect(picker()).toBeNull();
  });
});
