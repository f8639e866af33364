import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type FrameModule = typeof import("./htmlWidgetFrame");
let frames: FrameModule;

beforeEach(async () => {
  // Frames, heights and the throttle live at module level: each test starts from none.
  vi.resetModules();
  frames = await import("./htmlWidgetFrame");
});

afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

const noLink = () => {};

function hostElement(): HTMLElement {
  const element = document.createElement("div");
  document.body.append(element);
  return element;
}

async function loaded(frame: HTMLIFrameElement): Promise<void> {
  for (let i = 0; i < 50 && frame.contentDocument?.readyState !== "complete"; i++) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  await new Promise((resolve) => setTimeout(resolve, 20));
}

function fromWindow(source: unknown, data: unknown): void {
  window.dispatchEvent(new MessageEvent("message", { data, source: source as MessageEventSource }));
}

/** What a frame was sent, recorded from the first message on. */
function recorder(frame: HTMLIFrameElement): unknown[] {
  const sent: unknown[] = [];
  vi.spyOn(frame.contentWindow!, "postMessage").mockImplementation((message: unknown) => {
    sent.push(message);
  });
  return sent;
}

describe("a widget frame", () => {
  it("is sandboxed to scripts alone and starts at 60 px", () => {
    const frame = frames.ensureFrame(hostElement(), "<p>hi</p>", noLink);
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    expect(frame.hasAttribute("data-widget-frame")).toBe(true);
    expect(frame.style.height).toBe("60px");
    expect(frame.srcdoc).toContain("Content-Security-Policy");
  });

  it("takes messages only from its own frame", () => {
    const first = hostElement();
    const second = hostElement();
    const links: string[] = [];
    const frameA = frames.ensureFrame(first, "<p>a</p>", (url) => links.push(`a ${url}`));
    const frameB = frames.ensureFrame(second, "<p>b</p>", (url) => links.push(`b ${url}`));

    fromWindow(frameB.contentWindow, { type: "tarnix-widget-resize", height: 300 });
    fromWindow(window, { type: "tarnix-widget-resize", height: 500 });
    fromWindow(null, { type: "tarnix-widget-resize", height: 700 });
    fromWindow(frameB.contentWindow, { type: "tarnix-widget-link", url: "https://example.com/b" });

    expect(frameA.style.height).toBe("60px");
    expect(frameB.style.height).toBe("300px");
    expect(links).toEqual(["b https://example.com/b"]);
  });

  it("stops listening when its widget goes away", () => {
    const element = hostElement();
    const frame = frames.ensureFrame(element, "<p>a</p>", noLink);
    frames.disposeFrame(element);
    fromWindow(frame.contentWindow, { type: "tarnix-widget-resize", height: 300 });
    expect(frame.style.height).toBe("60px");
  });

  it("is made again when the old one has left the document", () => {
    const element = hostElement();
    const old = frames.ensureFrame(element, "<p>a</p>", noLink);
    old.remove();
    const fresh = frames.ensureFrame(element, "<p>a</p>", noLink);
    expect(fresh).not.toBe(old);
    expect(element.querySelector("iframe")).toBe(fresh);
  });

  // Each case: the reported height and the frame's height after it.
  it.each([
    [12000, "4000px"],
    [4000, "4000px"],
    [250, "250px"],
  ])("a document of %s px makes the frame %s high", (reported, shown) => {
    const frame = frames.ensureFrame(hostElement(), "<p>tall</p>", noLink);
    fromWindow(frame.contentWindow, { type: "tarnix-widget-resize", height: reported, first: true });
    expect(frame.style.height).toBe(shown);
  });

  it.each([["a text"], [Number.NaN], [null]])("ignores a height of %j", (height) => {
    const frame = frames.ensureFrame(hostElement(), "<p>odd</p>", noLink);
    fromWindow(frame.contentWindow, { type: "tarnix-widget-resize", height });
    expect(frame.style.height).toBe("60px");
  });
});

describe("the height memory", () => {
  const opening = "<div>" + "x".repeat(300);

  it("opens a frame for a code with the same opening at the height it had last", () => {
    const frame = frames.ensureFrame(hostElement(), opening + "</div>", noLink);
    fromWindow(frame.contentWindow, { type: "tarnix-widget-resize", height: 12000 });
    expect(frames.ensureFrame(hostElement(), opening + "<p>more</p></div>", noLink).style.height).toBe("4000px");
    expect(frames.ensureFrame(hostElement(), "<p>other</p>", noLink).style.height).toBe("60px");
  });

  it("keeps a height reported while the opening was still arriving under the opening that follows", () => {
    const element = hostElement();
    const code = "<div>" + "y".repeat(300) + "</div>";
    const frame = frames.ensureFrame(element, code.slice(0, 40), noLink);
    fromWindow(frame.contentWindow, { type: "tarnix-widget-resize", height: 321 });
    frames.ensureFrame(element, code.slice(0, 120), noLink);
    frames.ensureFrame(element, code, noLink);
    // The document never reported again: the whole code still finds its height.
    expect(frames.ensureFrame(hostElement(), code, noLink).style.height).toBe("321px");
  });

  it("forgets the oldest code beyond 100", () => {
    const codes = Array.from({ length: 101 }, (_, i) => `<p>widget ${i}</p>`);
    for (const code of codes) {
      const frame = frames.ensureFrame(hostElement(), code, noLink);
      fromWindow(frame.contentWindow, { type: "tarnix-widget-resize", height: 123 });
    }
    expect(frames.rememberedHeight(codes[0]!)).toBeUndefined();
    expect(frames.rememberedHeight(codes[1]!)).toBe(123);
    expect(frames.rememberedHeight(codes[100]!)).toBe(123);
  });
});

describe("messages to a frame", () => {
  it("wait for the frame to load, the newest replacing an older one", async () => {
    const element = hostElement();
    const frame = frames.ensureFrame(element, "<p>a</p>", noLink);
    const sent = recorder(frame);
    frames.postToFrame(element, { type: "widget:update", html: "<p>a</p>" });
    frames.postToFrame(element, { type: "widget:update", html: "<p>ab</p>" });
    expect(sent).toEqual([]);
    await loaded(frame);
    expect(sent).toEqual([{ type: "widget:update", html: "<p>ab</p>" }]);
    frames.postToFrame(element, { type: "widget:finalize", html: "<p>abc</p>" });
    expect(sent).toHaveLength(2);
  });
});

describe("streaming previews", () => {
  async function readyWidget(code: string) {
    const element = hostElement();
    const frame = frames.ensureFrame(element, code, noLink);
    await loaded(frame);
    return { element, sent: recorder(frame) };
  }

  it("send at most one update per 150 ms over all widgets, made of the call that scheduled it", async () => {
    const a = await readyWidget("<p>a</p>");
    const b = await readyWidget("<p>b</p>");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });

    frames.previewInFrame(a.element, "<p>a1</p>", noLink);
    frames.previewInFrame(b.element, "<p>b1</p>", noLink);
    frames.previewInFrame(a.element, "<p>a2</p>", noLink);
    expect(a.sent).toEqual([{ type: "widget:update", html: "<p>a1</p>" }]);
    expect(b.sent).toEqual([]);

    vi.advanceTimersByTime(149);
    expect(b.sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(b.sent).toEqual([{ type: "widget:update", html: "<p>b1</p>" }]);
    expect(a.sent).toHaveLength(1);

    vi.advanceTimersByTime(1000);
    expect(a.sent).toHaveLength(1);
    expect(b.sent).toHaveLength(1);
    frames.previewInFrame(a.element, "<p>a3</p>", noLink);
    expect(a.sent.at(-1)).toEqual({ type: "widget:update", html: "<p>a3</p>" });
  });

  it("name the scripts the code loads, and send partial markup", async () => {
    const a = await readyWidget("<p>a</p>");
    const code = `<p>x</p><script src="https://cdn.example/lib.js"></script><script>draw()`;
    frames.previewInFrame(a.element, code, noLink);
    expect(a.sent).toEqual([{ type: "widget:update", html: "<p>x</p>", scripts: ["https://cdn.example/lib.js"] }]);
  });

  it("never hold back the final render, and a streaming update still due does not follow it", async () => {
    const a = await readyWidget("<p>a</p>");
    const b = await readyWidget("<p>b</p>");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });

    frames.previewInFrame(a.element, "<p>a1</p>", noLink);
    frames.previewInFrame(b.element, "<p>b1</p>", noLink);
    frames.finalizeInFrame(b.element, "<p>b-final</p>", noLink);
    expect(b.sent).toEqual([{ type: "widget:finalize", html: "<p>b-final</p>" }]);
    vi.advanceTimersByTime(500);
    expect(b.sent).toEqual([{ type: "widget:finalize", html: "<p>b-final</p>" }]);
  });
});

describe("the final render", () => {
  it("runs nothing of a code that ends inside a script: the frame gets the streaming markup", async () => {
    const element = hostElement();
    const frame = frames.ensureFrame(element, "<p>a</p>", noLink);
    await loaded(frame);
    const sent = recorder(frame);
    frames.finalizeInFrame(element, `<p>a</p><script>count();\n  const half = `, noLink);
    expect(sent).toEqual([{ type: "widget:update", html: "<p>a</p>" }]);
    frames.finalizeInFrame(element, `<p>a</p><script>count();\n  const half = 1;</script>`, noLink);
    expect(sent).toEqual([
      { type: "widget:update", html: "<p>a</p>" },
      { type: "widget:finalize", html: `<p>a</p><script>count();\n  const half = 1;</script>` },
    ]);
  });

  it("of a changed code runs in a fresh frame, so scripts that ran for the old code do not run twice there", async () => {
    const element = hostElement();
    const first = frames.ensureFrame(element, "<p>a</p>", noLink);
    await loaded(first);
    const sentFirst = recorder(first);
    frames.finalizeInFrame(element, "<p>a</p><script>one()</script>", noLink);
    // The same code again changes nothing.
    frames.finalizeInFrame(element, "<p>a</p><script>one()</script>", noLink);
    expect(sentFirst).toEqual([{ type: "widget:finalize", html: "<p>a</p><script>one()</script>" }]);

    frames.finalizeInFrame(element, "<p>a</p><script>one()</script><script>two()</script>", noLink);
    const second = element.querySelector("iframe")!;
    expect(second).not.toBe(first);
    expect(first.isConnected).toBe(false);
    expect(sentFirst).toHaveLength(1);
    const sentSecond = recorder(second);
    await loaded(second);
    expect(sentSecond).toEqual([{ type: "widget:finalize", html: "<p>a</p><script>one()</script><script>two()</script>" }]);
  });
});
