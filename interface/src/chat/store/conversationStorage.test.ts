import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { APP_DATA, createMemoryHost, type MemoryHost } from "../../platform/memoryHost";
import type { Message } from "./types";

vi.mock("../../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) =>
    (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost.invoke(cmd, args),
}));

type Storage = typeof import("./conversationStorage");

let host: MemoryHost;

/** A fresh start of the interface over the same disk. */
async function start(): Promise<Storage> {
  vi.resetModules();
  return import("./conversationStorage");
}

const CONV = `${APP_DATA}/conversations`;
const logOf = (id: string) => `${CONV}/${id}/messages.jsonl`;
const linesOf = (id: string) => (host.readText(logOf(id)) ?? "").split("\n").filter((l) => l !== "");
const idsIn = (id: string) => linesOf(id).map((l) => (JSON.parse(l) as Message).id);

function msg(id: string, content: string, extra: Partial<Message> = {}): Message {
  return { id, role: "assistant", content, timestamp: 1_700_000_000_000, ...extra };
}

function warnings(spy: ReturnType<typeof vi.spyOn>): string[] {
  return spy.mock.calls.map((args: unknown[]) => args.map(String).join(" "));
}

beforeEach(() => {
  host = createMemoryHost();
  (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost = host;
});

afterEach(() => {
  vi.useRealTimers();
});

describe("message logs", () => {
  it("a truncated last line is skipped with the warning and the rest loads", async () => {
    const good = [msg("m1", "first"), msg("m2", "第二条 ✓"), msg("m3", "third")].map((m) => JSON.stringify(m));
    const torn = JSON.stringify(msg("m4", "中文被截断的最后一行"));
    // cut inside a multi-byte character, as a crash in the middle of a write leaves it
    const bytes = new TextEncoder().encode(`${good.join("\n")}\n${torn}`);
    host.writeText(logOf("c1"), "");
    host.files.set(logOf("c1"), bytes.slice(0, bytes.length - 20));
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});

    const storage = await start();
    const loaded = await storage.loadMessages("c1");

    expect(loaded.map((m) => m.id)).toEqual(["m1", "m2", "m3"]);
    expect(loaded[1]!.content).toBe("第二条 ✓");
    expect(warnings(warn)).toContain(
      "[conversationStorage] loadMessages(c1): skipped 1/4 corrupt line(s). The affected messages are lost, but 3 intact message(s) recovered.",
    );
  });

  it.each([
    ["a line that is not JSON", "{not json"],
    ["a JSON value that is no message", "42"],
    ["a message without a role", JSON.stringify({ id: "x", content: "c" })],
  ])("%s in the middle is skipped and counted", async (_, bad) => {
    host.writeText(logOf("c1"), `${JSON.stringify(msg("m1", "a"))}\n${bad}\n${JSON.stringify(msg("m2", "b"))}\n`);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const storage = await start();
    expect((await storage.loadMessages("c1")).map((m) => m.id)).toEqual(["m1", "m2"]);
    expect(warnings(warn).some((w) => w.includes("skipped 1/3 corrupt line(s)"))).toBe(true);
  });

  it("a message added after a torn last line gets a line of its own", async () => {
    host.writeText(logOf("c1"), `${JSON.stringify(msg("m1", "a"))}\n{"id":"m2","ro`);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    let storage = await start();
    await storage.loadMessages("c1");
    await storage.appendMessage("c1", msg("m3", "after the tear"));

    storage = await start();
    expect((await storage.loadMessages("c1")).map((m) => m.id)).toEqual(["m1", "m3"]);
  });

  it("lines appended within one batch are written together, in order, and a restart reads them all", async () => {
    host.setJitter(3);
    let storage = await start();
    const writes = Array.from({ length: 20 }, (_, i) => storage.appendMessage("c1", msg(`m${i}`, `text ${i}`)));
    await Promise.all(writes);
    expect(host.calls.filter((c) => c.cmd === "append_message_lines" && c.args.conversationId === "c1")).toHaveLength(1);

    storage = await start();
    expect((await storage.loadMessages("c1")).map((m) => m.id)).toEqual(Array.from({ length: 20 }, (_, i) => `m${i}`));
  });

  it("the same id twice in one conversation is one line; another conversation with the same ids gets its own", async () => {
    const storage = await start();
    await Promise.all([
      storage.appendMessage("c1", msg("m1", "a")),
      storage.appendMessage("c1", msg("m1", "a again")),
      storage.appendMessage("c2", msg("m1", "other")),
    ]);
    expect(idsIn("c1")).toEqual(["m1"]);
    expect(idsIn("c2")).toEqual(["m1"]);
  });

  it("image data is emptied on disk, its path kept; a streaming mark is cleared", async () => {
    const storage = await start();
    await storage.appendMessage("c1", {
      id: "u1",
      role: "user",
      timestamp: 1,
      isStreaming: true,
      content: [
        { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBORw0KGgo=" }, filePath: "/o/a.png" },
        { type: "text", text: "look" },
      ],
    });
    const stored = JSON.parse(linesOf("c1")[0]!) as Message;
    expect(stored.isStreaming).toBe(false);
    expect(stored.content).toEqual([
      { type: "image", source: { type: "base64", media_type: "image/png", data: "" }, filePath: "/o/a.png" },
      { type: "text", text: "look" },
    ]);
  });
});

describe("rewrites and waiting appends", () => {
  // Each rewrite starts right after the append, while its line still waits for the batch.
  it.each([
    ["replaceMessageById", "m2"],
    ["updateLastMessage", undefined],
  ] as const)("%s right after an append stores every message once, in its latest form", async (op, _) => {
    host.setJitter(3);
    const storage = await start();
    void storage.appendMessage("c1", msg("m1", "question"));
    void storage.appendMessage("c1", msg("m2", "", { isStreaming: true }));
    await storage[op]("c1", msg("m2", "the whole answer"));

    expect(idsIn("c1")).toEqual(["m1", "m2"]);
    expect((JSON.parse(linesOf("c1")[1]!) as Message).content).toBe("the whole answer");
    expect((JSON.parse(linesOf("c1")[0]!) as Message).content).toBe("question");
  });

  it("shutting down waits for rewrites and removals already under way, not only for waiting lines", async () => {
    host.setJitter(3);
    const storage = await start();
    void storage.appendMessage("c1", msg("m1", "question"));
    void storage.appendMessage("c1", msg("m2", "", { isStreaming: true }));
    void storage.appendMessage("c1", msg("m3", "gone soon"));
    void storage.replaceMessageById("c1", msg("m2", "the whole answer"));
    void storage.removeMessages("c1", ["m3"]);

    await storage.shutdownConversationStorage();

    expect(idsIn("c1")).toEqual(["m1", "m2"]);
    expect((JSON.parse(linesOf("c1")[1]!) as Message).content).toBe("the whole answer");
  });

  it("a read right after an append sees the appended message", async () => {
    const storage = await start();
    void storage.appendMessage("c1", msg("m1", "a"));
    expect((await storage.loadMessages("c1")).map((m) => m.id)).toEqual(["m1"]);
  });

  it("removed messages leave the file; lines that do not parse stay", async () => {
    host.writeText(logOf("c1"), [JSON.stringify(msg("m1", "a")), "{torn", JSON.stringify(msg("m2", "b"))].join("\n") + "\n");
    const storage = await start();
    void storage.appendMessage("c1", msg("m3", "c"));
    await storage.removeMessages("c1", ["m2", "m3"]);
    expect(linesOf("c1")).toEqual([JSON.stringify(msg("m1", "a")), "{torn"]);
  });

  it("a message whose write failed is stored by its next rewrite", async () => {
    const storage = await start();
    host.fail("append_message_lines", (p) => p === logOf("c1"));
    await expect(storage.appendMessage("c1", msg("m1", "draft"))).rejects.toBeDefined();
    expect(host.readText(logOf("c1"))).toBeUndefined();

    await storage.replaceMessageById("c1", msg("m1", "final"));
    expect(linesOf("c1").map((l) => (JSON.parse(l) as Message).content)).toEqual(["final"]);
  });

  it("an existing log is never replaced by the new lines: a failed append leaves it as it was, the next adds to it", async () => {
    const before = `${JSON.stringify(msg("m1", "precious"))}\n`;
    host.writeText(logOf("c1"), before);
    const storage = await start();
    host.fail("append_message_lines", (p) => p === logOf("c1"));
    await expect(storage.appendMessage("c1", msg("m2", "new"))).rejects.toBeDefined();
    expect(host.readText(logOf("c1"))).toBe(before);
    await storage.appendMessage("c1", msg("m3", "next"));
    expect(host.readText(logOf("c1"))).toBe(`${before}${JSON.stringify(msg("m3", "next"))}\n`);
  });

  const twice = [msg("m1", "a"), msg("m2", "first copy"), msg("m3", "c"), msg("m2", "second copy")];
  it.each([
    ["replaceMessageById takes the first line of the id", "replaceMessageById", twice, "m2", ["a", "new", "c", "second copy"]],
    ["updateLastMessage takes the last line of the id", "updateLastMessage", twice, "m2", ["a", "first copy", "c", "new"]],
    ["replaceMessageById of an id not in the log appends it", "replaceMessageById", twice, "m9", ["a", "first copy", "c", "second copy", "new"]],
    ["updateLastMessage without a log starts one", "updateLastMessage", null, "m9", ["new"]],
  ] as const)("%s", async (_, op, before, id, contents) => {
    if (before) host.writeText(logOf("c1"), before.map((m) => `${JSON.stringify(m)}\n`).join(""));
    const storage = await start();
    await storage[op]("c1", msg(id, "new"));
    expect(linesOf("c1").map((l) => (JSON.parse(l) as Message).content)).toEqual(contents);
  });

  it("a rewrite or a removal sends only its own line, never the log", async () => {
    const messages = Array.from({ length: 300 }, (_, i) => msg(`m${i}`, `message ${i} `.repeat(20)));
    host.writeText(logOf("c1"), messages.map((m) => `${JSON.stringify(m)}\n`).join(""));
    const storage = await start();
    await storage.loadMessages("c1");
    host.calls.length = 0;

    await storage.replaceMessageById("c1", msg("m150", "changed"));
    await storage.updateLastMessage("c1", msg("m299", "last, changed"));
    await storage.removeMessages("c1", ["m10"]);

    expect(host.calls.map((c) => c.cmd)).toEqual(["replace_message_line", "replace_message_line", "remove_message_lines"]);
    for (const call of host.calls) expect(JSON.stringify(call.args).length).toBeLessThan(300);
    const stored = linesOf("c1").map((l) => JSON.parse(l) as Message);
    expect(stored).toHaveLength(299);
    expect(stored.find((m) => m.id === "m150")?.content).toBe("changed");
    expect(stored[298]?.content).toBe("last, changed");
    expect(stored.some((m) => m.id === "m10")).toBe(false);
  });

  // While the file's first rewrite is held by the host, the operations that
  // follow it queue up; what the file holds at the end must be what they
  // would leave one by one.
  it.each([
    ["three forms of one message: the last one is stored", [["rewrite", "m1", "v1"], ["rewrite", "m1", "v2"], ["rewrite", "m1", "v3"]], [["m1", "v3"], ["m2", "b"]]],
    ["a removal between two rewrites: the later rewrite adds the message back after it", [["rewrite", "m1", "v1"], ["rewrite", "m1", "v2"], ["remove", "m1"], ["rewrite", "m1", "v3"]], [["m2", "b"], ["m1", "v3"]]],
    ["rewrites of two messages in turn: each keeps its own last form", [["rewrite", "m1", "v1"], ["rewrite", "m1", "v2"], ["rewrite", "m2", "w1"], ["rewrite", "m1", "v3"], ["rewrite", "m2", "w2"]], [["m1", "v3"], ["m2", "w2"]]],
    // An id on two lines (a log an older build left): by id is the first, from the end the last.
    ["an id on two lines, from the end and then by id: each line gets its own last form", [["rewrite", "m2", "w1"], ["last", "m2", "w2"], ["last", "m2", "w3"], ["rewrite", "m2", "w4"]], [["m2", "w4"], ["m1", "a"], ["m2", "w3"]], ["m2", "m1", "m2"]],
  ] as const)("rewrites behind one in progress: %s", async (_, steps, expected, ids: readonly string[] = ["m1", "m2"]) => {
    const initial = ids.map((id) => msg(id, id === "m1" ? "a" : "b"));
    host.writeText(logOf("c1"), initial.map((m) => `${JSON.stringify(m)}\n`).join(""));
    const storage = await start();
    await storage.loadMessages("c1");
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const invoke = host.invoke.bind(host);
    let first = true;
    host.invoke = async (cmd, args) => {
      if (cmd === "replace_message_line" && first) {
        first = false;
        await held;
      }
      return invoke(cmd, args);
    };
    const done = steps.map((step) =>
      step[0] === "remove"
        ? storage.removeMessages("c1", [step[1]])
        : step[0] === "last"
          ? storage.updateLastMessage("c1", msg(step[1], step[2]))
          : storage.replaceMessageById("c1", msg(step[1], step[2])),
    );
    release();
    await Promise.all(done);
    await storage.shutdownConversationStorage();
    expect(linesOf("c1").map((l) => [(JSON.parse(l) as Message).id, (JSON.parse(l) as Message).content])).toEqual(expected);
  });

  it("writing a conversation twice over two starts doubles no line", async () => {
    const conversation = {
      id: "c1",
      title: "t",
      createdAt: 1,
      updatedAt: 2,
      messageCount: 2,
      workspacePath: null,
      status: "idle" as const,
      messages: [msg("m1", "a"), msg("m2", "b")],
    };
    await (await start()).migrateConversation(conversation);
    const storage = await start();
    await storage.migrateConversation(conversation);
    expect(idsIn("c1")).toEqual(["m1", "m2"]);
    expect(JSON.parse(host.readText(`${CONV}/index.json`)!).entries.c1).toMatchObject({ id: "c1", messageCount: 2 });
  });
});

describe("index", () => {
  it("an index file holding { is used as an empty index, kept aside, and replaced by the next write", async () => {
    host.writeText(`${CONV}/index.json`, "{");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const storage = await start();
    expect(await storage.loadIndex()).toEqual({ version: 1, entries: {} });
    expect(storage.getIndexProblem()).toBe("corrupt");
    const aside = [...host.files.keys()].filter((p) => /\/index\.corrupt-\d+\.json$/.test(p));
    expect(aside.map((p) => host.readText(p))).toEqual(["{"]);

    storage.updateIndexEntry({ id: "c1", title: "t", createdAt: 1, updatedAt: 1, messageCount: 0, workspacePath: null });
    await storage.shutdownConversationStorage();
    expect(JSON.parse(host.readText(`${CONV}/index.json`)!)).toEqual({
      version: 1,
      entries: { c1: { id: "c1", title: "t", createdAt: 1, updatedAt: 1, messageCount: 0, workspacePath: null } },
    });
  });

  it("changes made before the index is loaded are not lost by the load", async () => {
    host.writeText(
      `${CONV}/index.json`,
      JSON.stringify({ version: 1, entries: { old: { id: "old", title: "o", createdAt: 1, updatedAt: 1, messageCount: 3, workspacePath: null } } }),
    );
    const storage = await start();
    storage.updateIndexEntry({ id: "new", title: "n", createdAt: 2, updatedAt: 2, messageCount: 0, workspacePath: null });
    storage.removeIndexEntry("old");
    expect(Object.keys((await storage.loadIndex()).entries)).toEqual(["new"]);
  });

  it("changes within two seconds go out as one write", async () => {
    vi.useFakeTimers();
    const storage = await start();
    await storage.initConversationStorage();
    for (let i = 0; i < 5; i++) {
      storage.updateIndexEntry({ id: `c${i}`, title: "t", createdAt: i, updatedAt: i, messageCount: 0, workspacePath: null });
    }
    await vi.advanceTimersByTimeAsync(1999);
    expect(host.readText(`${CONV}/index.json`)).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    await vi.waitFor(() => expect(Object.keys(JSON.parse(host.readText(`${CONV}/index.json`) ?? "{}").entries ?? {})).toHaveLength(5));
    expect(host.calls.filter((c) => c.cmd === "atomic_write_text" && c.args.path === `${CONV}/index.json`)).toHaveLength(1);
  });
});

describe("daily index backup", () => {
  const NOW = Date.UTC(2026, 0, 10, 12);
  const BACKUPS = `${APP_DATA}/backups`;
  const INDEX = JSON.stringify({ version: 1, entries: {} });

  it("two starts on one UTC day make one backup; backups more than 7 days old are deleted", async () => {
    host.writeText(`${CONV}/index.json`, INDEX);
    for (const day of ["2026-01-02", "2026-01-03", "2026-01-04", "2026-01-09"]) host.writeText(`${BACKUPS}/index.${day}.json`, INDEX);
    host.writeText(`${BACKUPS}/notes.2026-01-01.txt`, "not ours");
    const storage = await start();
    await storage.backupIndexDaily(NOW);
    await storage.backupIndexDaily(NOW + 60_000);
    const names = [...host.files.keys()].filter((p) => p.startsWith(`${BACKUPS}/`)).map((p) => p.slice(BACKUPS.length + 1));
    expect(names.sort()).toEqual(["index.2026-01-04.json", "index.2026-01-09.json", "index.2026-01-10.json", "notes.2026-01-01.txt"]);
    expect(host.readText(`${BACKUPS}/index.2026-01-10.json`)).toBe(INDEX);
  });

  it("an index that is not an index is not copied into a backup", async () => {
    host.writeText(`${CONV}/index.json`, "{");
    const storage = await start();
    await storage.backupIndexDaily(NOW);
    expect(host.readText(`${BACKUPS}/index.2026-01-10.json`)).toBeUndefined();
  });
});

describe("deleting a conversation's files", () => {
  it("removes the folder with results, outputs and checkpoint; waiting lines do not bring it back", async () => {
    const folder = `${CONV}/c1`;
    host.writeText(`${folder}/messages.jsonl`, `${JSON.stringify(msg("m1", "a"))}\n`);
    host.writeText(`${folder}/results/call_1.txt`, "long");
    host.writeText(`${folder}/outputs/images/a.png`, "png");
    host.writeText(`${folder}/checkpoint.json`, "{}");
    host.writeText(`${APP_DATA}/sessions/c1/x`, "x");
    host.writeText(`${CONV}/c2/messages.jsonl`, "kept\n");
    const storage = await start();
    void storage.appendMessage("c1", msg("m2", "late"));
    await storage.deleteConversationFiles("c1");
    await storage.shutdownConversationStorage();
    expect([...host.files.keys()].filter((p) => p.includes("/c1/"))).toEqual([]);
    expect(host.folders.has(folder)).toBe(false);
    expect(host.readText(`${CONV}/c2/messages.jsonl`)).toBe("kept\n");
  });

  it("when the host refuses the deletion, the conversation's text is emptied", async () => {
    const folder = `${CONV}/c1`;
    host.writeText(`${folder}/messages.jsonl`, `${JSON.stringify(msg("m1", "secret"))}\n`);
    host.writeText(`${folder}/results/call_1.txt`, "secret output");
    host.writeText(`${folder}/checkpoint.json`, "{}");
    vi.spyOn(console, "warn").mockImplementation(() => {});
    host.fail("delete_conversation_files", () => true, 10);
    const storage = await start();
    await storage.deleteConversationFiles("c1");
    const left = [...host.files.keys()].filter((p) => p.startsWith(`${folder}/`));
    expect(left.length).toBe(3);
    expect(left.map((p) => host.readText(p))).toEqual(["", "", ""]);
  });
});
