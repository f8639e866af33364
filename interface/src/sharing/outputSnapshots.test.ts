import { beforeEach, describe, expect, it, vi } from "vitest";
import { APP_DATA, createMemoryHost, type MemoryHost } from "../platform/memoryHost";

vi.mock("../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) =>
    (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost.invoke(cmd, args),
}));

import { createOutputSnapshots, parseManifest, snapshotKey } from "./outputSnapshots";
import { buildShareBundle } from "./shareBundle";
import type { Conversation } from "../chat/store/types";

const OUT = `${APP_DATA}/conversations/c1/outputs`;
const MANIFEST = `${OUT}/manifest.json`;
const upload = { source: "tool-output", refId: "t1", refKind: "write_file" };

let host: MemoryHost;
beforeEach(() => {
  host = createMemoryHost();
  (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost = host;
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});

describe("output snapshots", () => {
  it("two paths of the same key and file name keep copies of their own", async () => {
    const [a, b] = ["/w/ab/notes.txt", "/w/bA/notes.txt"];
    expect(snapshotKey(a)).toBe(snapshotKey(b));
    host.writeText(a, "first");
    host.writeText(b, "second");
    const snaps = createOutputSnapshots();
    const first = await snaps.snapshotFile("c1", a, upload);
    const second = await snaps.snapshotFile("c1", b, upload);
    expect(first!.snapshotRelPath).not.toBe(second!.snapshotRelPath);
    expect(host.readText(`${OUT}/${first!.snapshotRelPath}`)).toBe("first");
    expect(host.readText(`${OUT}/${second!.snapshotRelPath}`)).toBe("second");
    // A second snapshot of the same path keeps its place.
    host.writeText(a, "first, changed");
    expect((await snaps.snapshotFile("c1", a, upload))!.snapshotRelPath).toBe(first!.snapshotRelPath);
    expect(host.readText(`${OUT}/${second!.snapshotRelPath}`)).toBe("second");
  });

  it.each([
    ["not JSON", "{not json"],
    ["cut short", '{"version": 1, "entries": {"/a/x.txt": {"originalPath": "/a/x.tx'],
    ["another version", '{"version": 2, "entries": {}}'],
    ["entries a list", '{"version": 1, "entries": []}'],
    ["null", "null"],
    ["a copy path climbing out", '{"version":1,"entries":{"/a/x":{"originalPath":"/a/x","snapshotRelPath":"files/../../../../etc/passwd"}}}'],
    ["a copy path outside files/", '{"version":1,"entries":{"/a/x":{"originalPath":"/a/x","snapshotRelPath":"manifest.json"}}}'],
    ["an entry under another path", '{"version":1,"entries":{"/a/x":{"originalPath":"/b/y","snapshotRelPath":"files/k/y"}}}'],
    ["a prototype key", '{"version":1,"entries":{"__proto__":{"originalPath":"__proto__"}}}'],
  ])("a manifest that is %s reads as empty", async (_name, text) => {
    expect(Object.keys(parseManifest(text).entries)).toEqual([]);
    host.writeText(MANIFEST, text);
    expect(await createOutputSnapshots().listSnapshots("c1")).toEqual([]);
  });

  it("a manifest save that fails leaves the previous manifest whole", async () => {
    host.writeText("/w/a.txt", "a");
    host.writeText("/w/b.txt", "b");
    await createOutputSnapshots().snapshotFile("c1", "/w/a.txt", upload);
    const before = host.readText(MANIFEST);
    host.fail("atomic_write_text", (p) => p.endsWith("manifest.json"));
    host.fail("plugin:fs|rename", () => true);
    await createOutputSnapshots().snapshotFile("c1", "/w/b.txt", upload);
    expect(host.readText(MANIFEST)).toBe(before);
    expect((await createOutputSnapshots().listSnapshots("c1")).map((e) => e.originalPath)).toEqual(["/w/a.txt"]);
  });

  it("copies stay within the conversation's budget; what is over is recorded as skipped", async () => {
    const snaps = createOutputSnapshots({ maxFileBytes: 100, budgetBytes: 25 });
    for (const [name, size] of [["a", 10], ["b", 10], ["c", 10], ["d", 5], ["big", 101]] as const) host.writeText(`/w/${name}`, "x".repeat(size));
    const reasons: Array<string | undefined> = [];
    for (const name of ["a", "b", "c", "d", "big"]) reasons.push((await snaps.snapshotFile("c1", `/w/${name}`, upload))!.skipReason);
    expect(reasons).toEqual([undefined, undefined, "budget-exceeded", undefined, "oversized"]);
    expect(host.files.has(`${OUT}/files/${snapshotKey("/w/c")}/c`)).toBe(false);
    // Snapshotting a file again replaces its own copy and does not count it twice.
    expect((await snaps.snapshotFile("c1", "/w/a", upload))!.skipReason).toBeUndefined();
  });

  it("a missing file is found through its own snapshot, never through another file of the same name", async () => {
    const snaps = createOutputSnapshots();
    host.writeText("/w/one/report.md", "one");
    await snaps.snapshotFile("c1", "/w/one/report.md", upload);
    host.files.delete("/w/one/report.md");
    const own = await snaps.resolveFileSource("c1", "/w/one/report.md");
    expect(own).toMatchObject({ status: "available", isFromSnapshot: true });
    expect(host.readText((own as { path: string }).path)).toBe("one");
    expect(await snaps.resolveFileSource("c1", "/w/two/report.md")).toEqual({
      status: "missing",
      basename: "report.md",
      originalPath: "/w/two/report.md",
    });
    expect(await snaps.resolveFileSource("c1", "sub/report.md", "/w")).toMatchObject({ status: "missing" });
  });

  describe("a path the host's file scope refuses", () => {
    // The host refuses such a path before it looks at the disk, whatever is there.
    const SCOPED = ["/srv/", "/w/.hidden/"];
    let refusing: boolean;
    beforeEach(() => {
      refusing = true;
      const invoke = host.invoke.bind(host);
      host.invoke = async (cmd, args = {}) => {
        const path = typeof args.path === "string" ? args.path : "";
        if (refusing && cmd.startsWith("plugin:fs|") && SCOPED.some((folder) => path.startsWith(folder))) throw `forbidden path: ${path}`;
        return invoke(cmd, args);
      };
    });

    it.each([
      ["an absolute path", "/srv/data/out.md", null, "/srv/data/out.md"],
      ["a file in a hidden folder", "/w/.hidden/out.md", null, "/w/.hidden/out.md"],
      ["a name relative to a workspace there", "data/out.md", "/srv", "/srv/data/out.md"],
    ])("is outside, not missing: %s", async (_name, path, workspace, refused) => {
      host.writeText(refused, "it is there");
      const outside = { status: "outside", basename: "out.md", originalPath: refused };
      expect(await createOutputSnapshots().resolveFileSource("c1", path, workspace)).toEqual(outside);
      expect(await createOutputSnapshots().resolveFileSource(null, path, workspace)).toEqual(outside);
    });

    it("is still found through its own snapshot, taken while the scope allowed it", async () => {
      host.writeText("/w/.hidden/report.md", "kept");
      const snaps = createOutputSnapshots();
      refusing = false;
      await snaps.snapshotFile("c1", "/w/.hidden/report.md", upload);
      refusing = true;
      const found = await snaps.resolveFileSource("c1", "/w/.hidden/report.md");
      expect(found).toMatchObject({ status: "available", isFromSnapshot: true });
      expect(host.readText((found as { path: string }).path)).toBe("kept");
    });
  });

  it("look-ups and the clean-up of a conversation whose folder is gone bring back no folder", async () => {
    const snaps = createOutputSnapshots();
    expect(await snaps.resolveFileSource("gone", "/w/nothing.md")).toMatchObject({ status: "missing" });
    expect(await snaps.resolveFileSource("gone", "nothing.md")).toMatchObject({ status: "missing" });
    expect(await snaps.listSnapshots("gone")).toEqual([]);
    expect(await snaps.readSnapshotBytes("gone", "files/k/x")).toBeNull();
    await snaps.cleanupConversationOutputs("gone");
    expect(host.folders.has(`${APP_DATA}/conversations/gone`)).toBe(false);
  });

  it("a file inside the outputs folder is not snapshotted again", async () => {
    host.writeText(`${OUT}/x.png`, "p");
    expect(await createOutputSnapshots().snapshotFile("c1", `${OUT}/x.png`, upload)).toBeNull();
  });

  it("an imported attachment lands under its own name inside its key folder", async () => {
    const snaps = createOutputSnapshots();
    const result = await snaps.installSharedAttachments("c2", {
      "~/x": { basename: "../../x", originalPath: "/w/x", source: "tool-output", sizeBytes: 2, data: btoa("hi") },
      "/w/none": { basename: "none", originalPath: "/w/none", source: "tool-output", sizeBytes: 2, skipReason: "missing" },
    });
    expect(result).toEqual({ installed: 1, skipped: 1 });
    expect(host.readText(`${APP_DATA}/conversations/c2/outputs/files/${snapshotKey("/w/x")}/x`)).toBe("hi");
  });
});

describe("share bundle", () => {
  const conversation = (messages: Conversation["messages"]): Conversation => ({
    id: "c1",
    title: "t",
    createdAt: 1,
    updatedAt: 2,
    messageCount: messages.length,
    workspacePath: null,
    messages,
    status: "idle",
  });

  it("embeds a tool's text file only redacted and leaves out what cannot be checked", async () => {
    const key = `sk-${"k".repeat(40)}`;
    const snaps = createOutputSnapshots();
    host.writeText("/w/config.txt", `OPENAI=${key}\nx-api-key: abcdef123456\n`);
    host.files.set("/w/pic.png", Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0, 1, 2]));
    host.writeText("/w/mine.txt", "mine");
    await snaps.snapshotFile("c1", "/w/config.txt", upload);
    await snaps.snapshotFile("c1", "/w/pic.png", upload);
    await snaps.snapshotFile("c1", "/w/mine.txt", { source: "user-upload", refId: "m", refKind: "image" });
    const bundle = await buildShareBundle(
      conversation([
        { id: "m1", role: "user", timestamp: 1, content: `my key ${key} in /Users/al/x` },
        { id: "m2", role: "user", timestamp: 2, content: "hidden", isSystem: true },
      ]),
      { snapshots: snaps },
    );
    const text = JSON.stringify(bundle);
    expect(text).not.toContain(key);
    expect(text).not.toContain("abcdef123456");
    expect(bundle.messages.map((m) => m.content)).toEqual(["my key [REDACTED:openai-key] in ~/x"]);
    expect(bundle.stats.redactionCount).toBe(2);
    const config = bundle.attachments["/w/config.txt"]!;
    expect(atob(config.data!)).toBe("OPENAI=[REDACTED:openai-key]\nx-api-key: [REDACTED:api-key-header]\n");
    expect(bundle.attachments["/w/pic.png"]).toMatchObject({ skipReason: "binary-unchecked" });
    expect(bundle.attachments["/w/pic.png"]!.data).toBeUndefined();
    expect(bundle.attachments["/w/mine.txt"]).toMatchObject({ skipReason: "user-upload-excluded" });
    expect(bundle.stats).toMatchObject({ attachmentCount: 3, embeddedCount: 1 });
  });
});
