import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../../platform/memoryHost";
import { act, buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";

vi.mock("../../platform/bridge", async () => (await import("../../platform/memoryHost")).createMemoryHost());

const { default: HtmlWidgetBlock } = await import("./HtmlWidgetBlock");
const { default: SvgHtmlBlock } = await import("./SvgHtmlBlock");
const { widgetPolicy } = await import("./widgetDocument");
const { setLocaleSetting } = await import("../../i18n");
const host = (await import("../../platform/bridge")) as unknown as MemoryHost;

const opened = () => host.calls.filter((call) => call.cmd === "plugin:opener|open_url").map((call) => call.args.url);

beforeEach(() => {
  setLocaleSetting("en-US");
  host.calls.length = 0;
});

afterEach(() => {
  cleanupRendered();
  setLocaleSetting("system");
});

function widget(code = "<p>Chart</p>") {
  const { container } = renderForTest(<HtmlWidgetBlock code={code} />);
  const frame = container.querySelector<HTMLIFrameElement>("iframe[data-widget-frame]");
  if (!frame) throw new Error("no widget frame");
  const fromFrame = (data: unknown) =>
    act(() => {
      window.dispatchEvent(new MessageEvent("message", { data, source: frame.contentWindow }));
    });
  return { container, frame, fromFrame };
}

describe("a link a widget asks to open", () => {
  it("is offered in a bar under the widget and opens only from the bar's button", async () => {
    const windowOpen = vi.spyOn(window, "open");
    const { container, fromFrame } = widget();
    fromFrame({ type: "tarnix-widget-link", url: "https://example.com/report" });

    const bar = container.querySelector("[data-widget-link-bar]");
    expect(bar?.querySelector("[data-widget-link-url]")?.textContent).toBe("https://example.com/report");
    expect(opened()).toEqual([]);

    click(buttonNamed("Open in Browser", bar!));
    await act(async () => {});
    expect(opened()).toEqual(["https://example.com/report"]);
    expect(windowOpen).not.toHaveBeenCalled();
  });

  it("shows the newest address, and closes without opening anything", () => {
    const { container, fromFrame } = widget();
    fromFrame({ type: "tarnix-widget-link", url: "https://example.com/first" });
    fromFrame({ type: "tarnix-widget-link", url: "mailto:someone@example.com" });
    const bars = container.querySelectorAll("[data-widget-link-bar]");
    expect(bars).toHaveLength(1);
    expect(bars[0]!.querySelector("[data-widget-link-url]")?.textContent).toBe("mailto:someone@example.com");

    click(buttonNamed("Close", bars[0]!));
    expect(container.querySelector("[data-widget-link-bar]")).toBeNull();
    expect(opened()).toEqual([]);
  });

  it.each([
    ["javascript:alert(1)"],
    ["JavaScript:parent.x=1"],
    ["data:text/html,<script>1</script>"],
    ["file:///etc/passwd"],
    ["tarnix://settings"],
  ])("%s shows no bar", (url) => {
    const { container, fromFrame } = widget();
    fromFrame({ type: "tarnix-widget-link", url });
    expect(container.querySelector("[data-widget-link-bar]")).toBeNull();
    expect(opened()).toEqual([]);
  });

  it("from a frame other than the widget's shows no bar", () => {
    const { container } = widget();
    const other = widget("<p>Other</p>");
    other.fromFrame({ type: "tarnix-widget-link", url: "https://example.com/other" });
    expect(container.querySelector("[data-widget-link-bar]")).toBeNull();
    expect(other.container.querySelector("[data-widget-link-bar]")).not.toBeNull();
  });
});

describe("the full-screen page of a widget", () => {
  it("is sandboxed to scripts alone and carries the widget policy", () => {
    const { container } = widget(`<p>Chart</p><script>fetch("https://elsewhere.example")</script>`);
    // The toolbar shows once the widget has drawn something.
    expect(container.querySelector('[data-renderable="html"]')?.getAttribute("data-status")).toBe("previewing");
    click(container.querySelector('button[title="Fullscreen"]'));
    const frame = document.querySelector<HTMLIFrameElement>("[data-renderable-fullscreen] iframe[data-fullscreen-frame]");
    expect(frame?.getAttribute("sandbox")).toBe("allow-scripts");
    const page = new DOMParser().parseFromString(frame!.getAttribute("srcdoc") ?? "", "text/html");
    const policy = page.head.querySelector('meta[http-equiv="Content-Security-Policy"]');
    expect(policy?.getAttribute("content")).toBe(widgetPolicy());
  });
});

describe("an SVG block", () => {
  it("shows as an SVG widget in a sandboxed frame", () => {
    const { container } = renderForTest(<SvgHtmlBlock code={`<svg><text x="1" y="9">Hi</text></svg>`} />);
    expect(container.querySelector("[data-renderable]")?.getAttribute("data-renderable")).toBe("svg");
    expect(container.querySelector("iframe[data-widget-frame]")?.getAttribute("sandbox")).toBe("allow-scripts");
  });
});
