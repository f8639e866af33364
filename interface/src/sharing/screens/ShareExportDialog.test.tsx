import { act } from "react";
import { afterEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { renderForTest } from "../../testRender";
import { createMemoryHost } from "../../platform/memoryHost";

const host = createMemoryHost();
vi.mock("../../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => host.invoke(cmd, args),
}));
import { useChatStore } from "../../chat/store/chatStore";
import type { ShareBundle } from "../shareBundle";
import { ImportedShareBadge } from "./ImportedShareBadge";
import { ShareExportDialog } from "./ShareExportDialog";

const original = useChatStore.getState().exportConversationForShare;
afterEach(() => useChatStore.setState({ exportConversationForShare: original }));

const settle = () => act(async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
});

const bundle: ShareBundle = {
  schema: { juxShareVersion: 1, tier: "standard", exportedAt: 1 },
  conversation: { id: "c1", title: "t", createdAt: 1, updatedAt: 1 },
  messages: [{ id: "m1", role: "user", timestamp: 1, content: "hello [REDACTED:openai-key]" }],
  attachments: {
    "/w/a.txt": { basename: "a.txt", originalPath: "/w/a.txt", source: "tool-output", sizeBytes: 3, mediaType: "text/plain", data: "YWJj", redactionCount: 2 },
    "/w/b.png": { basename: "b.png", originalPath: "/w/b.png", source: "tool-output", sizeBytes: 3, skipReason: "binary-unchecked" },
    "~/c.png": { basename: "c.png", originalPath: "~/c.png", source: "user-upload", sizeBytes: 3, skipReason: "user-upload-excluded" },
  },
  stats: { redactionCount: 1, attachmentCount: 3, embeddedCount: 1, sizeBytes: 2048 },
};

describe("share export dialog", () => {
  it("says of every file whether it goes in, and counts the redactions of messages and files", async () => {
    useChatStore.setState({ exportConversationForShare: async () => bundle });
    const { unmount } = renderForTest(<ShareExportDialog conversationId="c1" defaultFileName="x.json" onClose={() => {}} />);
    onTestFinished(unmount);
    await settle();
    const dialog = document.querySelector('[data-slot="share-export-dialog"]')!;
    const files = [...dialog.querySelectorAll('[data-slot="share-files"] li')].map((li) => [li.textContent, li.getAttribute("data-embedded")]);
    expect(files).toEqual([
      ["✅ a.txt — embedded, 2 redactions", "true"],
      ["❌ b.png — not text, can't be checked for secrets: filename only", "false"],
      ["❌ c.png — your upload: filename only", "false"],
    ]);
    expect(dialog.querySelector('[data-slot="share-redactions"]')!.textContent).toBe(
      "Will be redacted · 3 items• 3 × credential / path occurrences",
    );
    expect(dialog.querySelector('[data-slot="share-stats"]')!.textContent).toBe("1 message · 3 attachments · ~2.0 KB");
    expect(dialog.textContent).not.toContain("not embedded yet");
  });

  it.each([
    ["a conversation that is not there", async () => null, "Export failed: conversation not found"],
    ["a failure", async () => { throw new Error("disk gone"); }, "Export failed: disk gone"],
  ])("shows %s as the export error, with Export disabled", async (_name, answer, text) => {
    useChatStore.setState({ exportConversationForShare: answer as typeof original });
    const { unmount } = renderForTest(<ShareExportDialog conversationId="c1" defaultFileName="x.json" onClose={() => {}} />);
    onTestFinished(unmount);
    await settle();
    expect(document.querySelector('[data-slot="share-error"]')!.textContent).toBe(text);
    expect((document.querySelector('[data-slot="share-export"]') as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("imported-share badge", () => {
  it.each([
    [undefined, "Imported from a share"],
    [Date.UTC(2026, 0, 15, 12), `Imported from a share · ${new Date(Date.UTC(2026, 0, 15, 12)).toLocaleDateString("en-US")}`],
  ])("for an import time of %s is labelled %s", (importedAt, label) => {
    const { container } = renderForTest(<ImportedShareBadge importedAt={importedAt} />);
    const badge = container.querySelector('[data-slot="imported-share-badge"]')!;
    expect([badge.getAttribute("aria-label"), badge.getAttribute("title")]).toEqual([label, label]);
  });
});
