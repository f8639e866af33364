import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../../platform/memoryHost";
import { act, buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";
import { setLocaleSetting } from "../../i18n";
import PptxPreview from "./PptxPreview";
import DocxPreview from "./DocxPreview";

const bridge = vi.hoisted(() => ({ host: null as MemoryHost | null }));
vi.mock("../../platform/bridge", async () => {
  const { createMemoryHost } = await import("../../platform/memoryHost");
  bridge.host = createMemoryHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => bridge.host!.invoke(cmd, args) };
});
const opener = vi.hoisted(() => ({ openPath: vi.fn(), revealItemInDir: vi.fn(), openUrl: vi.fn() }));
vi.mock("../../platform/opener", () => opener);

const until = async (done: () => boolean) => {
  for (let i = 0; i < 200 && !done(); i++) await act(async () => new Promise((resolve) => setTimeout(resolve, 10)));
  expect(done()).toBe(true);
};

describe("a file the frame never gets", () => {
  // The viewer's script would come from the application's files: these files fail before it matters.
  beforeEach(() => vi.stubGlobal("fetch", vi.fn(() => new Promise(() => {}))));
  afterEach(() => {
    cleanupRendered();
    bridge.host!.files.clear();
  });

  it("a presentation over the size limit gets the card, whose buttons hand the file on and log their failures", async () => {
    setLocaleSetting("en-US");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.host!.files.set("/decks/q3 review.pptx", new Uint8Array(64 * 1024 * 1024 + 1));
    opener.openPath.mockRejectedValueOnce(new Error("no application"));
    opener.revealItemInDir.mockRejectedValueOnce(new Error("no file manager"));
    renderForTest(<PptxPreview filePath="/decks/q3 review.pptx" />);
    await until(() => document.querySelector('[data-slot="pptx-fallback"]') !== null);
    const card = document.querySelector('[data-slot="pptx-fallback"]')!;
    expect(card.textContent).toContain("q3 review.pptx");
    expect(card.textContent).toContain("In-app preview does not support this PPT. Open in PowerPoint to view the full slides.");
    expect(document.querySelector("iframe")).toBeNull();
    expect(errors).toHaveBeenCalledWith("[PptxPreview]", "Failed to render:", expect.objectContaining({ message: "the file is larger than 64 MiB" }));
    click(buttonNamed("Open in PowerPoint", card));
    click(buttonNamed("Show in File Manager", card));
    expect(opener.openPath).toHaveBeenCalledWith("/decks/q3 review.pptx");
    expect(opener.revealItemInDir).toHaveBeenCalledWith("/decks/q3 review.pptx");
    await until(() => errors.mock.calls.some((c) => c[1] === "Failed to reveal in dir:"));
    expect(errors).toHaveBeenCalledWith("[PptxPreview]", "Failed to open with default app:", expect.objectContaining({ message: "no application" }));
    expect(errors).toHaveBeenCalledWith("[PptxPreview]", "Failed to reveal in dir:", expect.objectContaining({ message: "no file manager" }));
  });

  it("a Word document that is missing shows the failure's text in place of the preview", async () => {
    setLocaleSetting("en-US");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    renderForTest(<DocxPreview filePath="/docs/gone.docx" />);
    await until(() => document.querySelector('[data-slot="preview-error"]') !== null);
    expect(document.querySelector('[data-slot="preview-error"]')!.textContent).not.toBe("");
    expect(document.querySelector("iframe")).toBeNull();
    expect(errors.mock.calls.some((c) => c[0] === "[DocxPreview]" && c[1] === "Failed to render:")).toBe(true);
  });
});
