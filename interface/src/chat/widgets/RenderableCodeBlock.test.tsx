import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../../platform/memoryHost";
import { act, asTransport, buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";
import type { RenderableConfig } from "./renderableConfig";

vi.mock("../../platform/bridge", async () => (await import("../../platform/memoryHost")).createMemoryHost());

const dialog = vi.hoisted(() => ({ asked: [] as unknown[], answer: null as string | null }));
vi.mock("../../platform/dialog", () => ({
  saveFileDialog: async (options: unknown) => {
    dialog.asked.push(options);
    return dialog.answer;
  },
  allowChosenPath: async () => {},
}));

const { RenderableCodeBlock } = await import("./RenderableCodeBlock");
const { setLocaleSetting } = await import("../../i18n");
const host = (await import("../../platform/bridge")) as unknown as MemoryHost;

const TEXTS = { loading: "Drawing…", renderError: "Could not draw", expand: "Show all", collapse: "Show less" };

// Every test gets a label of its own: the render cache lives for the module.
let labelCount = 0;

interface Fake {
  config: RenderableConfig;
  /** The codes render was called with, in order. */
  renders: string[];
}

/** A widget whose render draws a div holding the code, or fails on codes starting with "bad". */
function fakeWidget(overrides: Partial<RenderableConfig> = {}): Fake {
  const renders: string[] = [];
  const config: RenderableConfig = {
    label: `fake${++labelCount}`,
    fallbackLanguage: "mermaid",
    debounceMs: 300,
    errorSettleMs: 1000,
    maxHeight: 400,
    i18n: TEXTS,
    render: (code, element) => {
      renders.push(code);
      if (code.startsWith("bad")) throw new Error(`cannot draw ${code}`);
      const drawn = document.createElement("div");
      drawn.textContent = code;
      element.replaceChildren(drawn);
    },
    ...overrides,
  };
  return { config, renders };
}

function mount(code: string, fake: Fake) {
  const rendered = renderForTest(<RenderableCodeBlock code={code} config={fake.config} />);
  const root = () => rendered.container.querySelector<HTMLElement>("[data-renderable]")!;
  return {
    ...rendered,
    root,
    status: () => root().dataset.status,
    body: () => rendered.container.querySelector<HTMLElement>("[data-renderable-body]")!,
    update: (next: string) => rendered.rerender(<RenderableCodeBlock code={next} config={fake.config} />),
  };
}

/** Moves the fake clock and lets the promises it releases settle. */
async function elapse(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  setLocaleSetting("en-US");
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  dialog.asked = [];
  dialog.answer = null;
});

afterEach(() => {
  cleanupRendered();
  vi.useRealTimers();
  vi.restoreAllMocks();
  setLocaleSetting("system");
});

describe("rendering while the code streams", () => {
  it("blank code draws nothing at all; the first text draws, and is cleaned up", async () => {
    const cleaned: HTMLElement[] = [];
    const fake = fakeWidget({ cleanup: (element) => cleaned.push(element) });
    const view = mount("  \n ", fake);
    await elapse(5000);
    expect(view.root()).toBeNull();
    expect(fake.renders).toEqual([]);
    view.update("graph TD");
    await elapse(300);
    expect(fake.renders).toEqual(["graph TD"]);
    expect(view.status()).toBe("success");
    const drawn = view.body();
    view.unmount();
    expect(cleaned).toEqual([drawn]);
  });

  it("renders once, with the last code, after the debounce of quiet", async () => {
    const fake = fakeWidget();
    const view = mount("graph", fake);
    await elapse(200);
    view.update("graph TD");
    await elapse(200);
    view.update("graph TD; A-->B");
    await elapse(299);
    expect(fake.renders).toEqual([]);
    expect(view.status()).toBe("loading");
    expect(view.root().textContent).toContain(TEXTS.loading);
    await elapse(1);
    expect(fake.renders).toEqual(["graph TD; A-->B"]);
    expect(view.status()).toBe("success");
    expect(view.body().textContent).toBe("graph TD; A-->B");
  });

  it("drops the outcome of a render whose code changed meanwhile", async () => {
    const pending: Array<(markup: string) => void> = [];
    const fake = fakeWidget({
      render: () => new Promise<string>((resolve) => pending.push((markup) => resolve(markup))),
    });
    const view = mount("first", fake);
    await elapse(300);
    view.update("second");
    await act(async () => pending[0]!("<p>first drawn</p>"));
    expect(view.status()).not.toBe("success");
    await elapse(300);
    await act(async () => pending[1]!("<p>second drawn</p>"));
    expect(view.status()).toBe("success");

    // The stale markup never reached the cache: another block of that code renders anew.
    const again = mount("first", fake);
    expect(again.status()).toBe("loading");
    await elapse(300);
    expect(pending).toHaveLength(3);
  });

  it("a code already rendered under the label shows at once, without rendering", async () => {
    const fake = fakeWidget({ render: (code) => `<svg data-code="${code}"></svg>` });
    const first = mount("graph LR; X-->Y", fake);
    await elapse(300);
    expect(first.status()).toBe("success");

    let calls = 0;
    const counting = { ...fake.config, render: () => `${++calls}` };
    const second = renderForTest(<RenderableCodeBlock code="graph LR; X-->Y" config={counting} />).container;
    expect(second.querySelector("[data-renderable]")?.getAttribute("data-status")).toBe("success");
    expect(second.querySelector("[data-renderable-body]")?.innerHTML).toBe('<svg data-code="graph LR; X-->Y"></svg>');
    await elapse(1000);
    expect(calls).toBe(0);
  });

  it("keeps the 50 newest codes of a label and drops the oldest", async () => {
    const fake = fakeWidget();
    const view = mount("code 0", fake);
    await elapse(300);
    for (let i = 1; i <= 50; i++) {
      view.update(`code ${i}`);
      await elapse(300);
    }
    expect(fake.renders).toHaveLength(51);
    const cached = (code: string) => {
      const { container, unmount } = renderForTest(<RenderableCodeBlock code={code} config={fake.config} />);
      const status = container.querySelector("[data-renderable]")?.getAttribute("data-status");
      unmount();
      return status === "success";
    };
    expect(cached("code 0")).toBe(false);
    expect(cached("code 1")).toBe(true);
    expect(cached("code 50")).toBe(true);
  });

  it("a widget with a preview shows it while streaming and draws over it without emptying the element", async () => {
    const seen: string[] = [];
    const fake = fakeWidget({
      preview: {
        render: (code, element) => {
          if (!code.includes("<")) return false;
          const quick = document.createElement("i");
          quick.textContent = code;
          element.replaceChildren(quick);
          return true;
        },
      },
      render: (_code, element) => {
        seen.push(element.innerHTML);
        return "";
      },
    });
    const view = mount("no markup yet", fake);
    expect(view.status()).toBe("loading");
    view.update("<b>hi</b>");
    expect(view.status()).toBe("previewing");
    expect(view.body().innerHTML).toBe("<i>&lt;b&gt;hi&lt;/b&gt;</i>");
    await elapse(300);
    expect(seen).toEqual(["<i>&lt;b&gt;hi&lt;/b&gt;</i>"]);
    expect(view.status()).toBe("success");

    // Without a preview the element is emptied before the render.
    const plain = fakeWidget({ render: (_code, element) => void seen.push(element.innerHTML) });
    const other = mount("one", plain);
    other.body().innerHTML = "<p>left over</p>";
    await elapse(300);
    expect(seen.at(-1)).toBe("");
  });
});

describe("render failures", () => {
  it("show only after the settle time, as the error line above the source", async () => {
    const fake = fakeWidget();
    const view = mount("bad diagram", fake);
    await elapse(300 + 999);
    expect(view.status()).not.toBe("error");
    expect(view.root().textContent).not.toContain(TEXTS.renderError);
    await elapse(1);
    expect(view.status()).toBe("error");
    expect(view.root().textContent).toContain(TEXTS.renderError);
    expect(view.root().querySelector("[data-code-block] pre")?.textContent).toBe("bad diagram");
  });

  it("a rejected render settles the same way", async () => {
    const fake = fakeWidget({ render: async () => Promise.reject(new Error("no")) });
    const view = mount("anything", fake);
    await elapse(1299);
    expect(view.status()).not.toBe("error");
    await elapse(1);
    expect(view.status()).toBe("error");
  });

  it("a change during the wait cancels the error and renders the new code", async () => {
    const fake = fakeWidget();
    const view = mount("bad start", fake);
    await elapse(300 + 900);
    view.update("good end");
    await elapse(100);
    expect(view.status()).not.toBe("error");
    await elapse(200);
    expect(view.status()).toBe("success");
    await elapse(5000);
    expect(view.status()).toBe("success");
    expect(fake.renders).toEqual(["bad start", "good end"]);
  });
});

it("unmounting cleans up the element and cancels the pending render", async () => {
  const cleaned: HTMLElement[] = [];
  const fake = fakeWidget({ cleanup: (element) => cleaned.push(element) });
  const view = mount("graph", fake);
  const body = view.body();
  view.unmount();
  expect(cleaned).toEqual([body]);
  await elapse(5000);
  expect(fake.renders).toEqual([]);
});

describe("download", () => {
  const cases: Array<[RenderableConfig["fallbackLanguage"], string, string]> = [
    ["mermaid", "mermaid", "mmd"],
    ["html", "Widget", "html"],
  ];
  it.each(cases)("a %s widget labelled %s proposes label-<base-36 time>.%s and writes the code", async (fallbackLanguage, label, extension) => {
    asTransport("desktop");
    vi.setSystemTime(new Date("2026-12-18T03:00:00Z"));
    const fake = fakeWidget({ label, fallbackLanguage });
    // The label's cache may hold the code from another case; the download does not care.
    const view = mount(`source of ${label}`, fake);
    await elapse(300);
    host.writeText("/tmp/keep", "");
    dialog.answer = `/tmp/out.${extension}`;
    const stamp = Date.now().toString(36);
    click(buttonNamed("Download", view.container));
    await elapse(0);
    expect(dialog.asked).toEqual([{ defaultPath: `${label}-${stamp}.${extension}`, filters: [{ name: "Source File", extensions: [extension] }] }]);
    expect(host.readText(`/tmp/out.${extension}`)).toBe(`source of ${label}`);
  });
});

describe("cutting tall drawings", () => {
  beforeEach(() => {
    // The drawn div says how tall it is.
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      return { height: Number(this.getAttribute("data-height") ?? 0) } as DOMRect;
    });
  });

  const cases: Array<[string, boolean, number, boolean]> = [
    ["a bordered widget above its max height", false, 401, true],
    ["a bordered widget at its max height", false, 400, false],
    ["a seamless widget of any height", true, 12000, false],
  ];
  it.each(cases)("%s: cut %s", async (_name, seamless, height, cut) => {
    const fake = fakeWidget({
      seamless,
      render: (_code, element) => {
        element.innerHTML = `<div data-height="${height}"></div>`;
      },
    });
    const view = mount(`tall ${height} ${seamless}`, fake);
    await elapse(300);
    expect(view.status()).toBe("success");
    expect(view.root().dataset.collapsed).toBe(cut ? "true" : undefined);
    expect(view.root().textContent?.includes(TEXTS.expand)).toBe(cut);
  });

  it("expands and collapses again; grows into a cut when the drawing changes", async () => {
    const fake = fakeWidget({ render: (_code, element) => void (element.innerHTML = '<div data-height="100"></div>') });
    const view = mount("grows", fake);
    await elapse(300);
    expect(view.root().dataset.collapsed).toBeUndefined();
    view.body().firstElementChild!.setAttribute("data-height", "900");
    await act(async () => view.body().firstElementChild!.setAttribute("style", "height: 900px"));
    expect(view.root().dataset.collapsed).toBe("true");
    click(buttonNamed(TEXTS.expand, view.container));
    expect(view.root().dataset.collapsed).toBeUndefined();
    click(buttonNamed(TEXTS.collapse, view.container));
    expect(view.root().dataset.collapsed).toBe("true");
  });
});

describe("toolbar", () => {
  it("copy shows the check for 2 s", async () => {
    const writeText = vi.fn(async () => {});
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    const view = mount("copy me", fakeWidget());
    await elapse(300);
    click(buttonNamed("Copy", view.container));
    await elapse(0);
    expect(writeText).toHaveBeenCalledWith("copy me");
    expect(buttonNamed("✓", view.container).title).toBe("✓");
    await elapse(1999);
    expect(buttonNamed("✓", view.container)).toBeTruthy();
    await elapse(1);
    expect(buttonNamed("Copy", view.container).title).toBe("Copy");
    vi.unstubAllGlobals();
  });

  it("full screen shows the built page in a frame that may only run scripts; close and a click outside end it", async () => {
    const fake = fakeWidget({ buildFullscreenHtml: (code) => `<p>${code}</p>` });
    const view = mount("big", fake);
    await elapse(300);
    for (const close of ["button", "backdrop"]) {
      click(buttonNamed("Fullscreen", view.container));
      const overlay = document.querySelector<HTMLElement>("[data-renderable-fullscreen]")!;
      const frame = overlay.querySelector<HTMLIFrameElement>("iframe[data-fullscreen-frame]")!;
      expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
      expect(frame.getAttribute("srcdoc")).toBe("<p>big</p>");
      click(frame);
      expect(document.querySelector("[data-renderable-fullscreen]")).not.toBeNull();
      click(close === "button" ? buttonNamed("Close", overlay) : overlay);
      expect(document.querySelector("[data-renderable-fullscreen]")).toBeNull();
    }
  });

  it("view source replaces the drawing; the preview button returns to it", async () => {
    const view = mount("show me", fakeWidget());
    await elapse(300);
    click(buttonNamed("View source", view.container));
    expect(view.root().querySelector("[data-code-block] pre")?.textContent).toBe("show me");
    expect(view.container.querySelector('button[title="View source"]')).toBeNull();
    click(buttonNamed("View preview", view.container));
    expect(view.root().querySelector("[data-code-block]")).toBeNull();
    expect(view.body().textContent).toBe("show me");
  });
});
