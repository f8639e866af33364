import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getStrings, initLocaleSetting, setLocaleSetting, useI18n } from ".";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let renders = 0;
function Label({ id }: { id: string }) {
  renders += 1;
  const { t, locale, setting, format } = useI18n();
  return createElement("span", { "data-id": id }, `${locale}|${setting}|${t.common.save}|${format(t.task.createdFiles, { count: 2 })}`);
}

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  vi.stubGlobal("navigator", { language: "de-DE" });
  initLocaleSetting("system");
  renders = 0;
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  initLocaleSetting("system");
});

const text = (id: string) => container.querySelector(`[data-id="${id}"]`)?.textContent;

describe("useI18n", () => {
  it("re-renders every mounted component in the new language after setLocaleSetting", () => {
    act(() => root.render(createElement("div", null, createElement(Label, { id: "a" }), createElement(Label, { id: "b" }))));
    expect(text("a")).toBe("en-US|system|Save|Created 2 files");

    act(() => setLocaleSetting("zh-CN"));
    expect(text("a")).toBe("zh-CN|zh-CN|保存|创建了 2 个文件");
    expect(text("b")).toBe("zh-CN|zh-CN|保存|创建了 2 个文件");

    const before = renders;
    act(() => setLocaleSetting("zh-CN"));
    expect(renders).toBe(before);
  });

  it("does not re-render on initLocaleSetting, though getStrings follows it", () => {
    act(() => root.render(createElement(Label, { id: "a" })));
    const before = renders;

    act(() => initLocaleSetting("zh-CN"));
    expect(getStrings().common.save).toBe("保存");
    expect(renders).toBe(before);
    expect(text("a")).toBe("en-US|system|Save|Created 2 files");
  });
});
