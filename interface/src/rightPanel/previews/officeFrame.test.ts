import { afterEach, describe, expect, it, vi } from "vitest";
import { strToU8, zipSync } from "fflate";
import type { MemoryHost } from "../../platform/memoryHost";
import { OFFICE_FILE_LIMIT_BYTES } from "../../tools/documents/readers";
import { inlineScriptText, officeFrameDocument, OFFICE_FRAME_POLICY, readOfficeBytes, renderInOfficeFrame } from "./officeFrame";
import { measureFit } from "./office/fitToWidth";

const bridge = vi.hoisted(() => ({ host: null as MemoryHost | null }));
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  bridge.host = createMemoryHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.invoke(cmd, args) };
});

describe("the frame's document", () => {
  // Each case is an expression a bundle may hold; escaped, it must mean the same to the script engine.
  const value = (expression: string): unknown => new Function(`return (${expression});`)();
  it.each([
    ["a closing tag in a string", '"a</script><img src=x onerror=alert(1)>b"'],
    ["a closing tag in other case, in a template", "`x</SCRIPT >y`"],
    ["a comment opening in a string", "'<!--<script>'"],
    ["a closing tag in a regular expression's class", "'</script>'.match(/[</script>]+/)[0]"],
    ["a comment opening in a unicode regular expression", "/<!--/u.test('<!--')"],
  ])("writes %s so that it neither ends the element nor changes its meaning", (_name, code) => {
    const escaped = inlineScriptText(code);
    expect(escaped).not.toMatch(/<\/script|<!--/i);
    expect(value(escaped)).toEqual(value(code));
  });

  it("holds exactly one script, the given one, under the frame's own policy", () => {
    const script = 'document.title = "</script><img src=x onerror=alert(1)><!--";';
    const parsed = new DOMParser().parseFromString(officeFrameDocument(script), "text/html");
    const scripts = parsed.querySelectorAll("script");
    expect(scripts).toHaveLength(1);
    expect(scripts[0]!.textContent).toBe(inlineScriptText(script));
    expect(parsed.querySelector("img")).toBeNull();
    expect(parsed.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute("content")).toBe(OFFICE_FRAME_POLICY);
  });
});

describe("talking to the frame", () => {
  function fakeFrame() {
    const win = { postMessage: vi.fn() };
    const frame = { contentWindow: win, srcdoc: "" } as unknown as HTMLIFrameElement;
    return { frame, win };
  }
  const from = (source: unknown, data: unknown) => window.dispatchEvent(new MessageEvent("message", { data, source: source as Window }));
  const pending = async (promise: Promise<unknown>) => {
    const outcome = await Promise.race([promise.then(() => "settled", () => "settled"), new Promise((r) => setTimeout(() => r("pending"), 0))]);
    return outcome === "pending";
  };

  it("sends the bytes, moved, only when its own frame says it is ready, and takes only its own frame's answer", async () => {
    const { frame, win } = fakeFrame();
    const other = { postMessage: vi.fn() };
    const bytes = new Uint8Array([1, 2, 3]).buffer;
    const render = renderInOfficeFrame(frame, "docx", "/* the library */", bytes);
    expect(frame.srcdoc).toContain("/* the library */");
    from(other, { type: "office:ready" });
    from(other, { type: "office:rendered" });
    expect(win.postMessage).not.toHaveBeenCalled();
    expect(await pending(render.done)).toBe(true);
    from(win, { type: "office:ready" });
    from(win, { type: "office:ready" });
    expect(win.postMessage).toHaveBeenCalledTimes(1);
    expect(win.postMessage).toHaveBeenCalledWith({ type: "office:render", kind: "docx", bytes }, "*", [bytes]);
    from(other, { type: "office:error", message: "forged" });
    from(null, { type: "office:rendered" });
    expect(await pending(render.done)).toBe(true);
    from(win, { type: "office:rendered" });
    await expect(render.done).resolves.toBeUndefined();
  });

  it.each([
    ["its own text", "Corrupted zip", "Corrupted zip"],
    ["a text cut to 500 characters", "x".repeat(5000), "x".repeat(500)],
    ["no text", 42, "the document could not be shown"],
  ])("a failure the frame reports carries %s", async (_name, message, expected) => {
    const { frame, win } = fakeFrame();
    const render = renderInOfficeFrame(frame, "pptx", "", new ArrayBuffer(1));
    from(win, { type: "office:ready" });
    from(win, { type: "office:error", message });
    await expect(render.done).rejects.toThrow(expected);
  });

  it("an answer before the bytes went out counts for nothing", async () => {
    const { frame, win } = fakeFrame();
    const render = renderInOfficeFrame(frame, "docx", "", new ArrayBuffer(1));
    from(win, { type: "office:rendered" });
    from(win, { type: "office:error", message: "early" });
    expect(await pending(render.done)).toBe(true);
    render.dispose();
  });
});

describe("the checks before the frame", () => {
  const host = () => bridge.host!;
  afterEach(() => host().files.clear());

  it("hands over a readable file whole", async () => {
    const docx = zipSync({ "word/document.xml": strToU8("<w:document/>") });
    host().files.set("/docs/a.docx", docx);
    expect(await readOfficeBytes("/docs/a.docx")).toEqual(docx);
  });

  it("refuses a file over the Office limit without reading it", async () => {
    host().files.set("/docs/huge.docx", new Uint8Array(OFFICE_FILE_LIMIT_BYTES + 1));
    host().calls.length = 0;
    await expect(readOfficeBytes("/docs/huge.docx")).rejects.toThrow("the file is larger than 64 MiB");
    expect(host().calls.map((c) => c.cmd)).not.toContain("plugin:fs|read_file");
  });

  it("refuses a part that inflates beyond its limit (a zip bomb), whatever its name", async () => {
    host().files.set("/docs/bomb.pptx", zipSync({ "ppt/media/image1.png": new Uint8Array(65 * 1024 * 1024) }, { level: 9 }));
    await expect(readOfficeBytes("/docs/bomb.pptx")).rejects.toThrow("ppt/media/image1.png inflates to more than 64 MiB");
  });
});

describe("fitting to the width", () => {
  const box = (clientWidth: number, scrollWidth = 0, scrollHeight = 0) => ({ clientWidth, scrollWidth, scrollHeight }) as HTMLElement;
  it.each([
    ["content narrower than the room stays at its size", 1032, 500, {}, { scale: 1, scaledWidth: 500, scaledHeight: 300 }],
    ["wider content is drawn smaller, the padding kept free", 432, 800, { padding: 16 }, { scale: 0.5, scaledWidth: 400, scaledHeight: 150 }],
    ["a larger most scale lets narrow content grow", 1000, 500, { maxScale: 3 }, { scale: 2, scaledWidth: 1000, scaledHeight: 600 }],
  ])("%s", (_name, outer, content, options, fit) => {
    expect(measureFit(box(outer), box(0, content, 300), options)).toEqual(fit);
  });

  it.each([
    ["no room yet", 0, 500],
    ["no room once the padding is taken", 32, 500],
    ["no content yet", 800, 0],
  ])("with %s nothing changes", (_name, outer, content) => {
    expect(measureFit(box(outer), box(0, content, 300), { padding: 16 })).toBeNull();
  });
});
