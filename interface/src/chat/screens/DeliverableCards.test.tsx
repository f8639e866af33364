import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { act, buttonNamed, cleanupRendered, renderForTest, click } from "../../testRender";
import { provideCardServices, resetCardServices, type FileSource } from "../cardServices";
import { useFilePreviewStore } from "../store/filePreviewStore";
import type { Conversation } from "../store/types";
import { useChatStore } from "../store/chatStore";
import { setLocaleSetting } from "../../i18n";
import { useToastStore } from "../../toasts/toastStore";
import { FileDeliverableCard } from "./FileDeliverableCard";
import { ImageDeliverableCard } from "./ImageDeliverableCard";
import { SourcesList } from "./SourcesList";
// The parts the controls lead to (previews, the settings pages) are in the build.
vi.mock("./unbuiltParts", () => ({ canPreviewFiles: () => true, hasSettingsPages: () => true, canPromoteProjects: () => true }));

vi.mock("../../platform/bridge", async () => (await import("../../platform/memoryHost")).createMemoryHost());
const opener = vi.hoisted(() => ({ openPath: vi.fn(), revealItemInDir: vi.fn(), openUrl: vi.fn() }));
vi.mock("../../platform/opener", () => opener);
const image = vi.hoisted(() => ({ readImageAsObjectUrl: vi.fn() }));
vi.mock("../../platform/image", () => image);

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));

let resolveFileSource: ReturnType<typeof vi.fn<(c: string | null, p: string, w?: string | null) => Promise<FileSource>>>;

beforeAll(() => setLocaleSetting("en-US"));
beforeEach(() => {
  resetCardServices();
  resolveFileSource = vi.fn(async (_c, path) => ({ status: "available", path: `/outputs/${path.split("/").pop()}`, isFromSnapshot: true }) as FileSource);
  provideCardServices({ resolveFileSource });
  useChatStore.setState({
    activeConversationId: "c1",
    conversations: { c1: { id: "c1", workspacePath: "/ws", messages: [] } as unknown as Conversation },
    outputsRev: { c1: 0 },
  });
  useFilePreviewStore.getState().closePreview();
  useToastStore.setState({ toasts: [] });
  opener.openPath.mockReset().mockResolvedValue(undefined);
  opener.revealItemInDir.mockReset().mockResolvedValue(undefined);
  image.readImageAsObjectUrl.mockReset().mockResolvedValue("blob:picture");
  opener.openUrl.mockReset().mockResolvedValue(undefined);
});
afterEach(cleanupRendered);

async function renderCard(filePath: string) {
  const rendered = renderForTest(<FileDeliverableCard filePath={filePath} />);
  await settle();
  return rendered.container;
}
const cardState = (container: HTMLElement) => container.querySelector("[data-file-card]")?.getAttribute("data-file-card");

describe("FileDeliverableCard", () => {
  it("resolves the file for the active conversation and its workspace", async () => {
    await renderCard("/tmp/report.md");
    expect(resolveFileSource).toHaveBeenCalledWith("c1", "/tmp/report.md", "/ws");
  });

  it.each([
    [{ status: "skipped", entry: { skipReason: "oversized" } }, "skipped", "File too large to auto-backup"],
    [{ status: "skipped", entry: { skipReason: "copy-failed" } }, "skipped", "Backup failed"],
    [{ status: "missing", basename: "deck.pptx", originalPath: "/tmp/deck.pptx" }, "missing", "File no longer accessible"],
  ] as const)("shows %j as %s", async (source, state, text) => {
    resolveFileSource.mockResolvedValue(source as FileSource);
    const container = await renderCard("/tmp/deck.pptx");
    expect(cardState(container)).toBe(state);
    expect(container.textContent).toContain("deck.pptx");
    expect(container.textContent).toContain(text);
  });

  it("tells a file outside the readable folders from a gone one, with its path in the tool tip", async () => {
    resolveFileSource.mockResolvedValue({ status: "outside", basename: "deck.pptx", originalPath: "/srv/shared/deck.pptx" });
    const container = await renderCard("/srv/shared/deck.pptx");
    expect(cardState(container)).toBe("outside");
    const card = container.querySelector("[data-file-card]")!;
    expect(card.getAttribute("title")).toBe("/srv/shared/deck.pptx");
    expect(card.textContent).toContain("deck.pptx");
    expect(card.textContent).toContain("Outside the folders Tarnix may read");
    expect(card.textContent).not.toContain("File no longer accessible");
  });

  it("counts a failed resolution as missing", async () => {
    resolveFileSource.mockRejectedValue(new Error("manifest unreadable"));
    expect(cardState(await renderCard("/tmp/a.md"))).toBe("missing");
  });

  it("opens a presentation with its application and previews it on the left", async () => {
    const container = await renderCard("/tmp/deck.pptx");
    expect(container.querySelector("[data-file-name]")!.textContent).toBe("deck");
    expect(container.querySelector("[data-file-kind]")!.textContent).toBe("Presentation · PPTX");
    click(buttonNamed("用 PowerPoint 打开", container));
    await settle();
    expect(opener.openPath).toHaveBeenCalledWith("/outputs/deck.pptx");
    click(container.querySelector('[title="Click to preview"]'));
    expect(useFilePreviewStore.getState().previewFilePath).toBe("/outputs/deck.pptx");
  });

  it("tells when the file cannot be opened", async () => {
    opener.openPath.mockRejectedValue(new Error("no application"));
    const container = await renderCard("/tmp/notes.md");
    click(buttonNamed("Open", container));
    await settle();
    expect(useToastStore.getState().toasts.map((t) => [t.type, t.title, t.message])).toEqual([["error", "Failed to open file", "no application"]]);
  });

  it("resolves again when the conversation's outputs change", async () => {
    resolveFileSource.mockResolvedValueOnce({ status: "missing", basename: "a.md", originalPath: "/tmp/a.md" });
    const container = await renderCard("/tmp/a.md");
    expect(cardState(container)).toBe("missing");
    act(() => useChatStore.setState({ outputsRev: { c1: 1 } }));
    await settle();
    expect(cardState(container)).toBe("file");
  });

  it("opens the path as given while snapshots are not available", async () => {
    resetCardServices();
    const container = await renderCard("/tmp/notes.md");
    click(container.querySelector('[title="Click to preview"]'));
    expect(useFilePreviewStore.getState().previewFilePath).toBe("/tmp/notes.md");
  });

  it("shows a picture and previews it", async () => {
    const container = await renderCard("/tmp/chart.png");
    expect(cardState(container)).toBe("image");
    expect(image.readImageAsObjectUrl).toHaveBeenCalledWith("/outputs/chart.png");
    expect(container.querySelector("img")!.getAttribute("src")).toBe("blob:picture");
    click(container.querySelector('[title="点击预览图片"]'));
    expect(useFilePreviewStore.getState().previewFilePath).toBe("/outputs/chart.png");
  });

  it("turns into a file card when the picture cannot be read", async () => {
    image.readImageAsObjectUrl.mockRejectedValue(new Error("unreadable"));
    const container = await renderCard("/tmp/chart.png");
    await settle();
    expect(cardState(container)).toBe("file");
    expect(container.querySelector("[data-file-kind]")!.textContent).toBe("Image · PNG");
  });
});

describe("ImageDeliverableCard", () => {
  it("shows the picture with its name and size, previews it and reveals it", async () => {
    const { container } = renderForTest(<ImageDeliverableCard filePath="/tmp/out/cat.png" />);
    await settle();
    const picture = container.querySelector("img")!;
    Object.defineProperties(picture, { naturalWidth: { value: 640 }, naturalHeight: { value: 480 } });
    act(() => void picture.dispatchEvent(new Event("load")));
    expect(container.textContent).toContain("cat.png");
    expect(container.querySelector("[data-image-size]")!.textContent).toBe("640 × 480");
    click(container.querySelector('[title="Click to preview"]'));
    expect(useFilePreviewStore.getState().previewFilePath).toBe("/tmp/out/cat.png");
    click(buttonNamed("Show in File Manager", container));
    expect(opener.revealItemInDir).toHaveBeenCalledWith("/tmp/out/cat.png");
  });

  it("shows a grey picture when the file cannot be read", async () => {
    image.readImageAsObjectUrl.mockRejectedValue(new Error("gone"));
    const { container } = renderForTest(<ImageDeliverableCard filePath="/tmp/cat.png" />);
    expect(container.querySelector("[data-image-card]")!.getAttribute("data-image-card")).toBe("loading");
    await settle();
    expect(container.querySelector("[data-image-card]")!.getAttribute("data-image-card")).toBe("failed");
  });
});

describe("SourcesList", () => {
  const sources = [
    { title: "Docs", url: "https://docs.example.org/a", snippet: "", source: "docs.example.org" },
    { title: "Local", url: "file:///etc/passwd", snippet: "", source: "" },
  ];
  const rowNumbers = (container: HTMLElement) => [...container.querySelectorAll("[data-source-index]")].map((r) => r.getAttribute("data-source-index"));

  it("opens by itself on a highlight and tints the cited row", () => {
    const { container, rerender } = renderForTest(<SourcesList results={sources} highlightedIndex={null} />);
    expect(container.textContent).toContain("Sources2");
    expect(rowNumbers(container)).toEqual([]);
    rerender(<SourcesList results={sources} highlightedIndex={2} />);
    expect(rowNumbers(container)).toEqual(["1", "2"]);
    expect(container.querySelector("[data-highlighted]")!.getAttribute("data-source-index")).toBe("2");
    expect([...container.querySelectorAll("[data-source-letter]")].map((l) => l.textContent)).toEqual(["d", "L"]);
  });

  it("opens web addresses only", () => {
    const { container } = renderForTest(<SourcesList results={sources} highlightedIndex={1} />);
    click(container.querySelector('[data-source-index="1"]'));
    click(container.querySelector('[data-source-index="2"]'));
    expect(opener.openUrl.mock.calls).toEqual([["https://docs.example.org/a"]]);
  });

  it("shows nothing without sources", () => {
    expect(renderForTest(<SourcesList results={[]} />).container.innerHTML).toBe("");
  });
});
