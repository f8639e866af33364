import { beforeEach, describe, expect, it, vi } from "vitest";
import { createMemoryHost, type MemoryHost } from "../../platform/memoryHost";
import type { ImageBlock, Message } from "./types";

vi.mock("../../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) =>
    (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost.invoke(cmd, args),
}));

import { restoreImagesForMessages } from "./imageRecovery";

let host: MemoryHost;
beforeEach(() => {
  host = createMemoryHost();
  (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost = host;
});

const image = (filePath: string, data = ""): ImageBlock => ({
  type: "image",
  source: { type: "base64", media_type: "image/png", data },
  filePath,
});

describe("image recovery", () => {
  it("fills saved images from their files with the media type of the extension; other messages pass unchanged", async () => {
    host.writeText("/o/images/a.JPG", "jpeg bytes");
    host.writeText("/o/images/b.webp", "webp bytes");
    const withImages: Message = {
      id: "u1",
      role: "user",
      timestamp: 1,
      content: [image("/o/images/a.JPG"), image("/o/images/b.webp"), { type: "text", text: "two pictures" }],
    };
    const plain: Message = { id: "a1", role: "assistant", timestamp: 2, content: "text" };
    const [restored, same] = await restoreImagesForMessages([withImages, plain]);
    expect(same).toBe(plain);
    expect(restored!.content).toEqual([
      { type: "image", source: { type: "base64", media_type: "image/jpeg", data: btoa("jpeg bytes") }, filePath: "/o/images/a.JPG" },
      { type: "image", source: { type: "base64", media_type: "image/webp", data: btoa("webp bytes") }, filePath: "/o/images/b.webp" },
      { type: "text", text: "two pictures" },
    ]);
    expect((withImages.content[0] as ImageBlock).source.data).toBe("");
  });

  it("an image whose file was deleted stays without data and the rest goes on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    host.writeText("/o/images/kept.png", "png");
    const message: Message = { id: "u1", role: "user", timestamp: 1, content: [image("/o/gone.png"), image("/o/images/kept.png")] };
    const [restored] = await restoreImagesForMessages([message]);
    const [gone, kept] = restored!.content as ImageBlock[];
    expect(gone!.source.data).toBe("");
    expect(kept!.source.data).toBe(btoa("png"));
    expect(warn.mock.calls.some((args) => args.join(" ").startsWith("[imageRecovery] Failed to read /o/gone.png:"))).toBe(true);
  });

  it("an image read once is served from memory afterwards", async () => {
    host.writeText("/o/c.gif", "gif");
    const message: Message = { id: "u1", role: "user", timestamp: 1, content: [image("/o/c.gif")] };
    await restoreImagesForMessages([message]);
    host.files.delete("/o/c.gif");
    const [again] = await restoreImagesForMessages([message]);
    expect((again!.content as ImageBlock[])[0]!.source).toEqual({ type: "base64", media_type: "image/gif", data: btoa("gif") });
  });
});
