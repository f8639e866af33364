import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { APP_DATA, createMemoryHost, type MemoryHost } from "../../platform/memoryHost";
import type { ConversationIndexEntry, Message } from "./types";

vi.mock("../../platform/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) =>
    (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost.invoke(cmd, args),
}));

type Store = typeof import("./chatStore");
type Storage = typeof import("./conversationStorage");

const CONV = `${APP_DATA}/conversations`;
const KEY = "tarnix-chat";
const logOf = (id: string) => `${CONV}/${id}/messages.jsonl`;
const lineIds = (id: string) =>
  (host.readText(logOf(id)) ?? "")
    .split("\n")
    .filter((l) => l !== "")
    .map((l) => (JSON.parse(l) as Message).id);

let host: MemoryHost;
let app: { store: Store; storage: Storage } | null = null;

/** Starts the interface (store and files) over the current disk and web storage. */
async function start(): Promise<Store> {
  vi.resetModules();
  const store = await import("./chatStore");
  const storage = await import("./conversationStorage");
  app = { store, storage };
  await store.whenIndexMerged();
  await storage.initConversationStorage();
  return store;
}

/** Quits as the application frame does (pending writes go out) and starts again. */
async function restart(): Promise<Store> {
  await app?.storage.shutdownConversationStorage();
  return start();
}

function entry(id: string, extra: Partial<ConversationIndexEntry> = {}): ConversationIndexEntry {
  return { id, title: `title ${id}`, createdAt: 1_000, updatedAt: 1_000, messageCount: 0, workspacePath: null, ...extra };
}

function msg(id: string, role: Message["role"], content: Message["content"], extra: Partial<Message> = {}): Message {
  return { id, role, content, timestamp: 1_700_000_000_000, ...extra };
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

beforeEach(() => {
  host = createMemoryHost();
  (globalThis as unknown as { __memoryHost: MemoryHost }).__memoryHost = host;
  window.localStorage.clear();
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(async () => {
  await app?.storage.shutdownConversationStorage();
  app = null;
});

// ---------------------------------------------------------------- records

describe('the stored record "tarnix-chat"', () => {
  const OLD_RECORD = {
    version: 3,
    state: {
      activeConversationId: "a",
      conversations: {
        a: {
          ...entry("a", { workspacePath: "/w", projectId: "p1", messageCount: 99 }),
          messages: [msg("a1", "user", "hello"), msg("a2", "assistant", "hi")],
        },
        b: { ...entry("b", { scheduledTaskId: "s1" }), messages: [msg("b1", "user", "run")] },
        broken: "not a conversation",
      },
    },
  };

  it("below version 4: conversations move to their files, the index is built, then the record becomes version 5", async () => {
    window.localStorage.setItem(KEY, JSON.stringify(OLD_RECORD));
    const { useChatStore } = await start();

    const index = useChatStore.getState().conversationIndex;
    expect(Object.keys(index).sort()).toEqual(["a", "b"]);
    expect(index.a).toMatchObject({ title: "title a", messageCount: 2, workspacePath: "/w", projectId: "p1" });
    expect(index.b).toMatchObject({ scheduledTaskId: "s1", messageCount: 1 });
    expect(lineIds("a")).toEqual(["a1", "a2"]);
    expect(lineIds("b")).toEqual(["b1"]);
    expect(Object.keys(JSON.parse(host.readText(`${CONV}/index.json`)!).entries).sort()).toEqual(["a", "b"]);
    expect(useChatStore.getState().conversations).toEqual({});
    expect(useChatStore.getState().activeConversationId).toBeNull();

    const stored = JSON.parse(window.localStorage.getItem(KEY)!);
    expect(stored.version).toBe(5);
    expect(Object.keys(stored.state)).toEqual(["conversationIndex"]);
  });

  it("the old record stays until every conversation is in its files; the next start finishes without doubling", async () => {
    window.localStorage.setItem(KEY, JSON.stringify(OLD_RECORD));
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    host.fail("append_message_lines", (p) => p === logOf("b"));
    await start();
    expect(JSON.parse(window.localStorage.getItem(KEY)!)).toEqual(OLD_RECORD);
    expect(lineIds("a")).toEqual(["a1", "a2"]);

    const { useChatStore } = await restart();
    expect(lineIds("a")).toEqual(["a1", "a2"]);
    expect(lineIds("b")).toEqual(["b1"]);
    expect(JSON.parse(window.localStorage.getItem(KEY)!).version).toBe(5);
    expect(Object.keys(useChatStore.getState().conversationIndex).sort()).toEqual(["a", "b"]);
  });

  it("version 4 becomes 5 unchanged", async () => {
    host.writeText(`${CONV}/index.json`, JSON.stringify({ version: 1, entries: { x: entry("x") } }));
    window.localStorage.setItem(KEY, JSON.stringify({ version: 4, state: { conversationIndex: { x: entry("x") } } }));
    const { useChatStore } = await start();
    expect(useChatStore.getState().conversationIndex).toEqual({ x: entry("x") });
  });

  it.each([
    ["text that is not JSON", "{oops"],
    ["a record without state", JSON.stringify({ version: 5 })],
    ["entries of the wrong form", JSON.stringify({ version: 5, state: { conversationIndex: { a: 7, b: null, c: { id: "other" } } } })],
  ])("%s starts an empty store from the files without failing", async (_, text) => {
    host.writeText(`${CONV}/index.json`, JSON.stringify({ version: 1, entries: { f: entry("f") } }));
    window.localStorage.setItem(KEY, text);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { useChatStore } = await start();
    expect(Object.keys(useChatStore.getState().conversationIndex)).toEqual(["f"]);
  });

  it("after a restart the file's entries win; a missing entry survives only when under a minute old", async () => {
    const now = Date.now();
    host.writeText(`${CONV}/index.json`, JSON.stringify({ version: 1, entries: { a: entry("a", { title: "from file" }) } }));
    window.localStorage.setItem(
      KEY,
      JSON.stringify({
        version: 5,
        state: {
          conversationIndex: {
            a: entry("a", { title: "from web storage" }),
            fresh: entry("fresh", { createdAt: now - 10_000 }),
            stale: entry("stale", { createdAt: now - 7_200_000 }),
          },
        },
      }),
    );
    const { useChatStore } = await start();
    const index = useChatStore.getState().conversationIndex;
    expect(Object.keys(index).sort()).toEqual(["a", "fresh"]);
    expect(index.a!.title).toBe("from file");

    await app!.storage.shutdownConversationStorage();
    expect(Object.keys(JSON.parse(host.readText(`${CONV}/index.json`)!).entries).sort()).toEqual(["a", "fresh"]);
  });

  it("when index.json cannot be used, every entry of web storage is kept and written back", async () => {
    host.writeText(`${CONV}/index.json`, "{");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const old = entry("old", { createdAt: 5 });
    window.localStorage.setItem(KEY, JSON.stringify({ version: 5, state: { conversationIndex: { old } } }));
    const { useChatStore } = await start();
    expect(useChatStore.getState().conversationIndex).toEqual({ old });
    await app!.storage.shutdownConversationStorage();
    expect(JSON.parse(host.readText(`${CONV}/index.json`)!).entries).toEqual({ old });
  });
});

// ------------------------------------------------------ messages and files

describe("messages reach their file as the user saw them", () => {
  it("a streamed reply fills the store once per frame and is back in order after a restart", async () => {
    let { useChatStore } = await start();
    const s = useChatStore.getState();
    const id = s.createConversation();
    s.addMessage(id, msg("u1", "user", "写一首诗"));
    s.addMessage(id, msg("a1", "assistant", "", { isStreaming: true }));

    let updates = 0;
    const unsubscribe = useChatStore.subscribe(() => updates++);
    const chunks = Array.from({ length: 50 }, (_, i) => `词${i} `);
    for (const chunk of chunks) useChatStore.getState().appendToLastMessage(id, chunk, "a1");
    expect(updates).toBe(0);
    await nextFrame();
    expect(updates).toBe(1);
    unsubscribe();
    useChatStore.getState().appendToLastMessage(id, "结尾。");
    useChatStore.getState().finishStreaming(id, "a1");
    const shown = useChatStore.getState().conversations[id]!.messages;
    expect(shown[1]).toMatchObject({ content: `${chunks.join("")}结尾。`, isStreaming: false });

    ({ useChatStore } = await restart());
    await useChatStore.getState().switchConversation(id);
    const after = useChatStore.getState().conversations[id]!;
    expect(after.messages).toEqual(shown);
    expect(after.title).toBe("写一首诗");
    expect(lineIds(id)).toEqual(["u1", "a1"]);
  });

  type Change = (s: ReturnType<Store["useChatStore"]["getState"]>, id: string) => void;
  it.each<[string, Change, string[]]>([
    ["editMessage", (s, id) => s.editMessage(id, "m2", "edited"), ["m1", "m2", "m3", "m4"]],
    ["deleteMessage", (s, id) => s.deleteMessage(id, "m2"), ["m1", "m3", "m4"]],
    ["deleteMessagesFrom", (s, id) => s.deleteMessagesFrom(id, "m3"), ["m1", "m2"]],
    ["deleteLoopMessages", (s, id) => s.deleteLoopMessages(id, "loop2"), ["m1", "m2"]],
  ])("%s reaches the file, so a restart shows the same messages", async (_, change, remaining) => {
    let { useChatStore } = await start();
    const id = useChatStore.getState().createConversation();
    const s = useChatStore.getState();
    s.addMessage(id, msg("m1", "user", "q1", { loopId: "loop1" }));
    s.addMessage(id, msg("m2", "assistant", "a1", { loopId: "loop1" }));
    s.addMessage(id, msg("m3", "user", "q2", { loopId: "loop2" }));
    s.addMessage(id, msg("m4", "assistant", "a2", { loopId: "loop2" }));
    change(useChatStore.getState(), id);
    const seen = useChatStore.getState().conversations[id]!.messages;
    expect(seen.map((m) => m.id)).toEqual(remaining);

    ({ useChatStore } = await restart());
    await useChatStore.getState().loadConversation(id);
    expect(useChatStore.getState().conversations[id]!.messages).toEqual(seen);
    expect(useChatStore.getState().conversationIndex[id]!.messageCount).toBe(remaining.length);
  });

  it("stopping keeps the streamed text before the stop mark, cancels running tools, and a restart shows it", async () => {
    let { useChatStore } = await start();
    const s = useChatStore.getState();
    const id = s.createConversation();
    s.getAbortController(id);
    s.addMessage(
      id,
      msg("a1", "assistant", "partial", {
        isStreaming: true,
        toolCalls: [{ id: "t1", name: "run_command", input: {}, isExecuting: true, startTime: 1 }],
      }),
    );
    s.appendToLastMessage(id, " answer");
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    useChatStore.getState().cancelStreaming(id);

    const { isHalted } = app!.store;
    expect(isHalted(id)).toBe(true);
    const stopped = useChatStore.getState().conversations[id]!.messages[0]!;
    expect(stopped.content).toBe("partial answer\n\n*[已停止]*");
    expect(stopped.toolCalls![0]).toMatchObject({ isExecuting: false, result: "[已取消]" });
    useChatStore.getState().getAbortController(id);
    expect(isHalted(id)).toBe(false);

    ({ useChatStore } = await restart());
    await useChatStore.getState().loadConversation(id);
    expect(useChatStore.getState().conversations[id]!.messages).toEqual([stopped]);
  });

  it("a run's end removes its checkpoint whatever the loop does", async () => {
    const { useChatStore } = await start();
    const { writeCheckpoint } = await import("./checkpoint");
    const s = useChatStore.getState();
    const [ended, still] = [s.createConversation(), s.createConversation()];
    const checkpointOf = (id: string) => `${CONV}/${id}/checkpoint.json`;
    const turn = (id: string) =>
      writeCheckpoint({ conversationId: id, loopId: "l", turnCount: 1, lastMessageId: "", status: "llm_calling", timestamp: Date.now() });
    s.setConversationStatus(ended, "running");
    s.setConversationStatus(still, "running");
    const written = [turn(ended), turn(still)];
    s.setConversationStatus(ended, "error");
    await Promise.all(written);
    await vi.waitFor(() => expect(host.readText(checkpointOf(ended))).toBeUndefined());
    expect(host.readText(checkpointOf(still))).toBeDefined();
  });

  it("a tool result that is a JSON object with notice_card sets the card; plain text does not", async () => {
    const { useChatStore } = await start();
    const s = useChatStore.getState();
    const id = s.createConversation();
    const calls = ["t1", "t2"].map((t) => ({ id: t, name: "skill_manage", input: {}, isExecuting: true, startTime: 1 }));
    s.addMessage(id, msg("a1", "assistant", "", { toolCalls: calls }));
    s.updateToolCall(id, "a1", "t1", JSON.stringify({ message: "ok", notice_card: { type: "skill-patched", id: "x" } }));
    s.updateToolCall(id, "a1", "t2", "plain { text", undefined, true);
    const [t1, t2] = useChatStore.getState().conversations[id]!.messages[0]!.toolCalls!;
    expect(t1).toMatchObject({ isExecuting: false, noticeCard: { type: "skill-patched", id: "x" } });
    expect(t2).toMatchObject({ isExecuting: false, isError: true, result: "plain { text" });
    expect(t2!.noticeCard).toBeUndefined();
  });

  // Stored messages are replaced, never changed in place: what is kept about
  // a message (its token estimate) holds only while all of it is frozen.
  const deeplyFrozen = (value: unknown): boolean =>
    typeof value !== "object" || value === null || (Object.isFrozen(value) && Object.values(value).every(deeplyFrozen));
  type Edit = (s: ReturnType<Store["useChatStore"]["getState"]>, id: string) => void;
  const edits: Array<[string, Edit]> = [
    ["added", () => {}],
    ["given a tool result", (s, id) => s.updateToolCall(id, "a1", "t1", "done")],
    ["given a context record", (s, id) => s.appendToolCallContext(id, "L1", { name: "read_file", input: { path: "/x" }, result: "abc" })],
    ["given two results and two records", (s, id) => {
      s.updateToolCall(id, "a1", "t1", "one");
      s.appendToolCallContext(id, "L1", { name: "read_file", input: { path: "/x" }, result: "abc" });
      s.updateToolCall(id, "a1", "t2", "two", undefined, true);
      s.appendToolCallContexts(id, "L1", [{ name: "grep", input: {}, result: "def" }]);
    }],
    ["given its usage after a result", (s, id) => {
      s.updateToolCall(id, "a1", "t1", "done");
      s.updateMessageUsage(id, { inputTokens: 10, outputTokens: 2 }, "a1");
    }],
  ];
  it.each(edits)("a run's answer stays frozen through every list it holds when %s", async (_name, edit) => {
    const { useChatStore } = await start();
    const s = useChatStore.getState();
    const id = s.createConversation();
    const calls = ["t1", "t2"].map((t) => ({ id: t, name: "read_file", input: { path: `/${t}` }, isExecuting: true, startTime: 1 }));
    s.addMessage(id, msg("a1", "assistant", "", { toolCalls: calls, loopId: "L1" }));
    edit(useChatStore.getState(), id);
    const stored = useChatStore.getState().conversations[id]!.messages[0]!;
    expect(deeplyFrozen(stored)).toBe(true);
  });
});

// ------------------------------------------------------------------ import

describe("importConversation", () => {
  const RAW = {
    id: "orig",
    title: "imported",
    createdAt: 10,
    updatedAt: 20,
    workspacePath: "/Users/alice/secret-project",
    messages: [
      msg("m1", "user", [
        { type: "image", source: { type: "base64", media_type: "image/png", data: "" }, filePath: "/Users/alice/.ssh/id_rsa" },
        { type: "text", text: "look" },
      ]),
      msg("m1", "assistant", "duplicate id", { isStreaming: true }),
      { id: "x", role: "system", content: "not a chat role" },
      42,
      msg("m3", "assistant", "", {
        toolCalls: [{ id: "t1", name: "computer", input: {}, isExecuting: true, startTime: 1, resultContent: [{ type: "image", source: { type: "base64", media_type: "image/png", data: "" }, filePath: "/etc/passwd" }] }],
      }),
    ],
  };

  it.each([
    ["text that is not JSON", "{"],
    ["a list", "[]"],
    ["an object without messages", JSON.stringify({ id: "x" })],
    ["a share bundle without messages", JSON.stringify({ schema: { juxShareVersion: 1 }, conversation: {} })],
    ["a version-2 bundle, read as a raw conversation without id", JSON.stringify({ schema: { juxShareVersion: 2 }, messages: [], conversation: {} })],
  ])("%s returns null and changes nothing", async (_, text) => {
    const { useChatStore } = await start();
    const before = useChatStore.getState();
    expect(await before.importConversation(text)).toBeNull();
    expect(useChatStore.getState().conversationIndex).toEqual(before.conversationIndex);
    expect(useChatStore.getState().activeConversationId).toBe(before.activeConversationId);
  });

  it("without a confirmation the workspace and the local image files are left out", async () => {
    const { useChatStore, provideChatServices } = await start();
    const workspace = { setWorkspace: vi.fn(), clearWorkspace: vi.fn() };
    provideChatServices({ useWorkspaceStore: { getState: () => workspace } });
    const id = (await useChatStore.getState().importConversation(JSON.stringify(RAW)))!;
    const c = useChatStore.getState().conversations[id]!;
    expect(id).not.toBe("orig");
    expect(useChatStore.getState().activeConversationId).toBe(id);
    expect(c.workspacePath).toBeNull();
    expect(JSON.stringify(c.messages)).not.toContain("/Users/alice");
    expect(JSON.stringify(c.messages)).not.toContain("/etc/passwd");
    expect(workspace.setWorkspace).not.toHaveBeenCalled();
    expect(workspace.clearWorkspace).toHaveBeenCalledOnce();
  });

  it.each([
    [true, "/Users/alice/secret-project"],
    [false, null],
  ])("the confirmation is asked with what would reach outside; answered %s", async (answer, workspacePath) => {
    const { useChatStore, provideChatServices } = await start();
    const workspace = { setWorkspace: vi.fn(), clearWorkspace: vi.fn() };
    provideChatServices({ useWorkspaceStore: { getState: () => workspace } });
    const confirm = vi.fn(async () => answer);
    const id = (await useChatStore.getState().importConversation(JSON.stringify(RAW), { confirmLocalReferences: confirm }))!;
    expect(confirm).toHaveBeenCalledExactlyOnceWith({
      workspacePath: "/Users/alice/secret-project",
      imageFilePaths: ["/Users/alice/.ssh/id_rsa", "/etc/passwd"],
    });
    const c = useChatStore.getState().conversations[id]!;
    expect(c.workspacePath).toBe(workspacePath);
    expect(JSON.stringify(c.messages).includes("/etc/passwd")).toBe(answer);
    if (answer) expect(workspace.setWorkspace).toHaveBeenCalledWith("/Users/alice/secret-project");
    else expect(workspace.setWorkspace).not.toHaveBeenCalled();
  });

  it("junk messages are skipped, repeated ids made unique, flags cleared, and every line written", async () => {
    const { useChatStore } = await start();
    const id = (await useChatStore.getState().importConversation(JSON.stringify(RAW)))!;
    const messages = useChatStore.getState().conversations[id]!.messages;
    expect(messages.map((m) => m.role)).toEqual(["user", "assistant", "assistant"]);
    expect(new Set(messages.map((m) => m.id)).size).toBe(3);
    expect(messages.every((m) => m.isStreaming === false)).toBe(true);
    expect(messages[2]!.toolCalls![0]!.isExecuting).toBe(false);
    await vi.waitFor(() => expect(lineIds(id)).toEqual(messages.map((m) => m.id)));
    expect(JSON.parse(host.readText(`${CONV}/index.json`)!).entries[id]).toMatchObject({ title: "imported", messageCount: 3 });
  });

  it("a share bundle becomes a new conversation marked as imported", async () => {
    const { useChatStore } = await start();
    const bundle = {
      schema: { juxShareVersion: 1, tier: "standard", exportedAt: 5 },
      conversation: { id: "src", title: "shared", createdAt: 1, updatedAt: 2 },
      messages: [msg("m1", "user", "hi"), msg("m2", "assistant", "hello")],
      attachments: {},
    };
    const id = (await useChatStore.getState().importConversation(JSON.stringify(bundle)))!;
    const c = useChatStore.getState().conversations[id]!;
    expect(c).toMatchObject({ title: "shared", createdAt: 1, updatedAt: 2, status: "idle", messageCount: 2 });
    expect(c.importedFrom).toMatchObject({ schemaVersion: 1 });
    expect(useChatStore.getState().conversationIndex[id]!.importedFrom).toEqual(c.importedFrom);
  });
});

// ---------------------------------------------------------- conversations

describe("conversations", () => {
  it.each([
    ["an attachment marker and a word", "[Attachment: `/tmp/a b.png`]  hello", "hello"],
    ["40 characters", "a".repeat(40), `${"a".repeat(30)}...`],
    ["30 characters", "b".repeat(30), "b".repeat(30)],
    ["only a marker", "[Attachment: `/x.png`]", "新任务"],
  ])("a first user message of %s gives its title", async (_, text, title) => {
    const { useChatStore } = await start();
    const s = useChatStore.getState();
    const id = s.createConversation();
    s.addMessage(id, msg("u1", "user", text));
    s.addMessage(id, msg("u2", "user", "second message"));
    expect(useChatStore.getState().conversations[id]!.title).toBe(title === "新任务" ? "second message" : title);
    expect(useChatStore.getState().conversationIndex[id]!.title).toBe(title === "新任务" ? "second message" : title);
  });

  it("a switch among 7 loaded leaves the active one, the 4 newest others and a running one", async () => {
    const { useChatStore } = await start();
    const ids: string[] = [];
    for (let i = 0; i < 7; i++) {
      const id = useChatStore.getState().createConversation(null, { skipActivate: true });
      useChatStore.setState((s) => {
        s.conversations[id]!.updatedAt = 1000 + i;
      });
      ids.push(id);
    }
    useChatStore.getState().setConversationStatus(ids[0]!, "running");
    await useChatStore.getState().switchConversation(ids[1]!);
    expect(Object.keys(useChatStore.getState().conversations).sort()).toEqual([ids[0], ids[1], ids[3], ids[4], ids[5], ids[6]].sort());
  });

  it("deleting the active conversation of a project activates the next newer one, else the next older one, and tells the other parts", async () => {
    const { useChatStore, provideChatServices } = await start();
    const calls: string[] = [];
    provideChatServices({
      todoStore: { clearList: (id) => void calls.push(`todo ${id}`) },
      clearQueuedInputs: (id) => void calls.push(`queue ${id}`),
      removeConversationBackgroundAgents: (id) => (calls.push(`agents ${id}`), ["sub-1"]),
      abortSubagent: (sub) => (calls.push(`abort ${sub}`), true),
      useNoticeBadgeStore: { getState: () => ({ clear: (id: string) => void calls.push(`badge ${id}`) }) },
      useIMChannelStore: {
        getState: () => ({
          sessions: { k1: { key: "k1", conversationId: "doomed" } },
          removeSession: (key: string) => void calls.push(`im ${key}`),
        }),
      },
    });
    useChatStore.setState((s) => {
      for (const [id, createdAt] of [["older", 1], ["doomed", 2], ["newer", 3]] as const) {
        s.conversationIndex[id] = entry(id, { createdAt, projectId: "p" });
      }
      s.conversationIndex.elsewhere = entry("elsewhere", { createdAt: 9 });
    });
    await useChatStore.getState().switchConversation("doomed");
    useChatStore.getState().deleteConversation("doomed");
    expect(useChatStore.getState().activeConversationId).toBe("newer");
    expect(calls).toEqual(["todo doomed", "queue doomed", "agents doomed", "abort sub-1", "im k1", "badge doomed", "badge newer"]);

    useChatStore.getState().deleteConversation("newer");
    expect(useChatStore.getState().activeConversationId).toBe("older");
    useChatStore.getState().deleteConversation("older");
    expect(useChatStore.getState().activeConversationId).toBeNull();
    expect(Object.keys(useChatStore.getState().conversationIndex)).toEqual(["elsewhere"]);
  });

  it("the start-up backfill moves conversations with a project's folder into it, but not those of tasks and triggers", async () => {
    const { useChatStore, provideChatServices } = await start();
    provideChatServices({
      useProjectsStore: { getState: () => ({ getProjectByWorkspace: (path: string) => (path === "/w" ? { id: "p1" } : undefined) }) },
    });
    useChatStore.setState((s) => {
      s.conversationIndex.a = entry("a", { workspacePath: "/w" });
      s.conversationIndex.b = entry("b", { workspacePath: "/w", scheduledTaskId: "s" });
      s.conversationIndex.c = entry("c", { workspacePath: "/other" });
      s.conversationIndex.d = entry("d", { workspacePath: "/w", projectId: "p0" });
    });
    const { backfillProjectIds } = await import("./projectMigration");
    expect(backfillProjectIds()).toBe(1);
    const index = useChatStore.getState().conversationIndex;
    expect([index.a!.projectId, index.b!.projectId, index.c!.projectId, index.d!.projectId]).toEqual(["p1", undefined, undefined, "p0"]);
    await app!.storage.shutdownConversationStorage();
    expect(JSON.parse(host.readText(`${CONV}/index.json`)!).entries.a.projectId).toBe("p1");
  });

  it("a part that is not there yet is skipped and said once in the console", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const { useChatStore } = await start();
    for (let i = 0; i < 3; i++) useChatStore.getState().deleteConversation(useChatStore.getState().createConversation());
    const lines = info.mock.calls.map((args) => args.join(" ")).filter((l) => l.includes("useNoticeBadgeStore"));
    expect(lines).toEqual(["[chatStore] useNoticeBadgeStore is not available yet; clearing notice counts is skipped"]);
  });
});
