// Sending and the other chat actions over a scripted agent loop: the loop is
// replaced by one that stores the user message (with its images) and an
// answer, as the real one does; the conversation and settings stores are the
// real ones.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ImageAttachment } from "../agent/agentLoop";
import type { ContentBlock, Message } from "./store/types";

vi.mock("../platform/bridge", async () => (await import("../platform/memoryHost")).createMemoryHost());

const loop = vi.hoisted(() => ({
  calls: [] as Array<{ conversationId: string; text: string; options?: { images?: ImageAttachment[] } }>,
  argCounts: [] as number[],
}));
vi.mock("../agent/agentLoop", async (importOriginal) => {
  const original = await importOriginal<typeof import("../agent/agentLoop")>();
  return {
    ...original,
    runAgentLoop: vi.fn(async (conversationId: string, text: string, options?: { images?: ImageAttachment[] }) => {
      loop.calls.push({ conversationId, text, ...(options ? { options } : {}) });
      loop.argCounts.push(options === undefined ? 2 : 3);
      const loopId = `loop-${loop.calls.length}`;
      const images = options?.images ?? [];
      const content: string | ContentBlock[] =
        images.length === 0
          ? text
          : [...images.map((i): ContentBlock => ({ type: "image", source: { type: "base64", media_type: i.mediaType, data: i.data } })), { type: "text", text }];
      const store = (await import("./store/chatStore")).useChatStore.getState();
      store.addMessage(conversationId, { id: `u-${loopId}`, role: "user", content, timestamp: Date.now(), loopId });
      store.addMessage(conversationId, { id: `a-${loopId}`, role: "assistant", content: "done", timestamp: Date.now(), loopId });
      return { reason: "completed" };
    }),
  };
});

type Modules = {
  sending: typeof import("./sending");
  chat: typeof import("./store/chatStore");
  settings: typeof import("../settings/settingsStore");
  workspace: typeof import("../workspace/workspaceStore");
  runs: typeof import("../permissions/agentRuns");
  queued: typeof import("../tools/queuedInput");
  storage: typeof import("./store/conversationStorage");
  toasts: typeof import("../toasts/toastStore");
  i18n: typeof import("../i18n");
};
let m: Modules;

function useProvider(providerId: string, apiKey: string): void {
  m.settings.useSettingsStore.setState({
    providers: [
      {
        id: providerId,
        source: "builtin",
        name: providerId,
        enabled: true,
        apiFormat: "anthropic",
        baseUrl: "",
        apiKey,
        models: [{ id: "model-a", label: "Model A" }],
        status: "unchecked",
        sortOrder: 0,
      },
    ],
    activeModel: { providerId, modelId: "model-a" },
  });
}

const chat = () => m.chat.useChatStore.getState();
const messagesOf = (id: string) => chat().conversations[id]?.messages ?? [];
const png = (data: string): ContentBlock => ({ type: "image", source: { type: "base64", media_type: "image/png", data } });

function conversationWith(messages: Message[]): string {
  const id = chat().createConversation(null);
  for (const message of messages) chat().addMessage(id, message);
  return id;
}

beforeEach(async () => {
  vi.resetModules();
  window.localStorage.clear();
  loop.calls.length = 0;
  loop.argCounts.length = 0;
  vi.spyOn(console, "info").mockImplementation(() => {});
  m = {
    sending: await import("./sending"),
    chat: await import("./store/chatStore"),
    settings: await import("../settings/settingsStore"),
    workspace: await import("../workspace/workspaceStore"),
    runs: await import("../permissions/agentRuns"),
    queued: await import("../tools/queuedInput"),
    storage: await import("./store/conversationStorage"),
    toasts: await import("../toasts/toastStore"),
    i18n: await import("../i18n"),
  };
  await m.chat.whenIndexMerged();
  await m.storage.initConversationStorage();
  m.chat.provideChatServices({ useWorkspaceStore: m.workspace.useWorkspaceStore });
  useProvider("anthropic", "sk-test");
});

afterEach(async () => {
  await m.storage.shutdownConversationStorage();
  vi.restoreAllMocks();
});

describe("sending", () => {
  it.each([{ sidebarCollapsed: false }, { sidebarCollapsed: true }])(
    "a first send with a chosen folder starts a conversation bound to it (sidebar collapsed before: $sidebarCollapsed)",
    async ({ sidebarCollapsed }) => {
      m.settings.useSettingsStore.setState({ sidebarCollapsed });
      const order: string[] = [];
      const started = m.sending.sendMessage("hello", undefined, "/work/project", { resetToBottom: () => order.push(`pinned ${loop.calls.length}`) });
      expect(started).not.toBe(false);
      await started;
      const id = chat().activeConversationId!;
      expect(chat().conversations[id]?.workspacePath).toBe("/work/project");
      expect(m.workspace.useWorkspaceStore.getState().currentPath).toBe("/work/project");
      expect(m.settings.useSettingsStore.getState().sidebarCollapsed).toBe(true);
      expect(order).toEqual(["pinned 0"]);
      expect(loop.calls).toEqual([{ conversationId: id, text: "hello", options: {} }]);
    },
  );

  it("a send in the active conversation runs there with the images", async () => {
    const id = conversationWith([]);
    const images = [{ id: "i1", data: "AAAA", mediaType: "image/png" }];
    await m.sending.sendMessage("look", images);
    expect(Object.keys(chat().conversations)).toEqual([id]);
    expect(loop.calls).toEqual([{ conversationId: id, text: "look", options: { images } }]);
  });

  it.each([
    { provider: "anthropic", key: "", sent: false },
    { provider: "anthropic", key: "   ", sent: false },
    { provider: "ollama", key: "", sent: true },
  ])("provider $provider with key '$key': sent $sent", async ({ provider, key, sent }) => {
    useProvider(provider, key);
    const result = m.sending.sendMessage("hello", undefined, "/work/project");
    if (sent) {
      await result;
      expect(loop.calls).toHaveLength(1);
      return;
    }
    expect(result).toBe(false);
    const settings = m.settings.useSettingsStore.getState();
    expect([settings.viewMode, settings.activeSystemTab]).toEqual(["settings", "ai-services"]);
    expect(chat().activeConversationId).toBeNull();
    expect(loop.calls).toEqual([]);
  });

  it.each([
    ["en-US", "Model A has no API key yet. Add one in AI services."],
    ["zh-CN", "「Model A」还没有 API Key，请在 AI 服务中添加。"],
  ] as const)("a send without a key says in %s which model needs one; a send with a key says nothing", async (locale, text) => {
    m.i18n.setLocaleSetting(locale);
    useProvider("anthropic", "");
    expect(m.sending.sendMessage("hello")).toBe(false);
    expect(m.toasts.useToastStore.getState().toasts.map((t) => [t.type, t.title])).toEqual([["warning", text]]);

    m.toasts.useToastStore.setState({ toasts: [] });
    useProvider("anthropic", "sk-test");
    await m.sending.sendMessage("hello");
    expect(m.toasts.useToastStore.getState().toasts).toEqual([]);
  });
});

describe("input while a run goes on", () => {
  it("joins the run of its own conversation, with its images, though another run started first", async () => {
    const other = conversationWith([]);
    const own = conversationWith([]);
    m.runs.registerAgentRun("loop-other", { loopId: "loop-other", conversationId: other });
    m.runs.registerAgentRun("loop-own", { loopId: "loop-own", conversationId: own });

    await m.sending.queueRunningInput(own, "  and this one  ", [{ id: "i1", data: "AAAA", mediaType: "image/png" }]);
    await m.sending.queueRunningInput(own, "text only");

    const added = messagesOf(own);
    expect(added.map((x) => x.loopId)).toEqual(["loop-own", "loop-own"]);
    const [withImage, textOnly] = added;
    expect(Array.isArray(withImage!.content) && withImage!.content.map((b) => (b.type === "image" ? b.source.data : b.type === "text" ? b.text : b.type))).toEqual([
      "AAAA",
      "and this one",
    ]);
    expect(textOnly!.content).toBe("text only");
    expect(m.queued.drainQueuedInputs(own).map((q) => q.text)).toEqual(["and this one", "text only"]);
    expect(m.queued.hasQueuedInput(other)).toBe(false);
    expect(messagesOf(other)).toEqual([]);
  });
});

describe("resending", () => {
  const user = (id: string, content: Message["content"], extra: Partial<Message> = {}): Message => ({ id, role: "user", content, timestamp: 1, ...extra });
  const answer = (id: string, extra: Partial<Message> = {}): Message => ({ id, role: "assistant", content: "answer", timestamp: 2, ...extra });

  it("regenerating an answer whose message carried two images resends both, in order", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1_700_000_000_000);
    const id = conversationWith([
      user("u0", "earlier", { loopId: "l0" }),
      answer("a0", { loopId: "l0" }),
      user("u1", [png("FIRST"), { type: "text", text: "compare them" }, png("SECOND")], { loopId: "l1" }),
      answer("a1", { loopId: "l1" }),
      answer("a2", { loopId: "l1" }),
    ]);
    await m.sending.regenerate(id, "a2");
    expect(loop.calls).toEqual([
      {
        conversationId: id,
        text: "compare them",
        options: {
          images: [
            { id: "regen-1700000000000-0", data: "FIRST", mediaType: "image/png" },
            { id: "regen-1700000000000-1", data: "SECOND", mediaType: "image/png" },
          ],
        },
      },
    ]);
    expect(messagesOf(id).map((x) => x.id)).toEqual(["u0", "a0", "u-loop-1", "a-loop-1"]);
  });

  it.each([
    { name: "an answer without a loop id takes the nearest user message before it", loopId: undefined, text: "second" },
    { name: "an answer of a run takes that run's first user message", loopId: "l1", text: "first" },
  ])("$name", async ({ loopId, text }) => {
    const id = conversationWith([
      user("u1", "first", { loopId: "l1" }),
      user("sys", "continue", { loopId: "l1", isSystem: true }),
      user("u2", "second", { loopId: "l2" }),
      answer("a", loopId ? { loopId } : {}),
    ]);
    await m.sending.regenerate(id, "a");
    expect(loop.calls.map((c) => c.text)).toEqual([text]);
    expect(loop.argCounts).toEqual([2]);
  });

  it("regenerating with no user message before the answer does nothing", async () => {
    const id = conversationWith([answer("a")]);
    await m.sending.regenerate(id, "a");
    expect(loop.calls).toEqual([]);
    expect(messagesOf(id).map((x) => x.id)).toEqual(["a"]);
  });

  it.each([
    { routed: { skill: { name: "report", description: "" } }, stored: "last week", resent: "/report last week" },
    { routed: { delegateAgent: { name: "writer", description: "" } }, stored: "last week", resent: "@writer last week" },
    { routed: { delegateAgent: { name: "writer", description: "" } }, stored: "@writer", resent: "@writer" },
  ])("a message routed to $routed runs again as '$resent'", async ({ routed, stored, resent }) => {
    const id = conversationWith([user("u1", stored, { loopId: "l1", ...routed }), answer("a1", { loopId: "l1" })]);
    await m.sending.regenerate(id, "a1");
    expect(loop.calls.map((c) => c.text)).toEqual([resent]);
  });

  it("retry after a failed run leaves exactly one copy of the user message", async () => {
    const failedUser = user("u1", [png("IMG"), { type: "text", text: "build it" }], { loopId: "l1" });
    const id = conversationWith([user("u0", "before"), failedUser, answer("a1", { loopId: "l1" })]);
    await m.sending.retryRun(id, failedUser);
    expect(loop.calls).toEqual([{ conversationId: id, text: "build it", options: { images: [{ id: "retry-0", data: "IMG", mediaType: "image/png" }] } }]);
    const users = messagesOf(id).filter((x) => x.role === "user");
    expect(users.map((x) => x.content)).toEqual(["before", [png("IMG"), { type: "text", text: "build it" }]]);
  });

  it.each([
    { conversationId: null, message: true },
    { conversationId: "present", message: false },
  ])("retry without a conversation ($conversationId) or message ($message) does nothing", async ({ conversationId, message }) => {
    const id = conversationWith([user("u1", "x")]);
    await m.sending.retryRun(conversationId && id, message ? messagesOf(id)[0] : null);
    expect(loop.calls).toEqual([]);
  });

  it("edit and resend replaces the message and everything after it", async () => {
    vi.spyOn(Date, "now").mockReturnValue(42);
    const id = conversationWith([
      user("u0", "keep"),
      user("u1", [png("IMG"), { type: "text", text: "old text" }], { loopId: "l1" }),
      answer("a1", { loopId: "l1" }),
      user("u2", "later"),
    ]);
    await m.sending.editAndResend(id, "u1", "new text");
    expect(loop.calls).toEqual([{ conversationId: id, text: "new text", options: { images: [{ id: "edit-42-0", data: "IMG", mediaType: "image/png" }] } }]);
    expect(messagesOf(id).map((x) => x.id)).toEqual(["u0", "u-loop-1", "a-loop-1"]);

    await m.sending.editAndResend(id, "u0", "plain");
    expect(loop.argCounts).toEqual([3, 2]);
  });
});

describe("stopping and entry points", () => {
  it("stop aborts the run of that conversation only", () => {
    const a = conversationWith([]);
    const b = conversationWith([]);
    const signalA = chat().getAbortController(a).signal;
    const signalB = chat().getAbortController(b).signal;
    m.sending.stopRun(a);
    expect([signalA.aborted, signalB.aborted]).toEqual([true, false]);
  });

  it("startChatWithPrompt opens an empty chat holding the text and sends nothing", () => {
    conversationWith([]);
    m.workspace.useWorkspaceStore.getState().setWorkspace("/work/old");
    m.settings.useSettingsStore.getState().openSystemSettings("ai-services");
    m.sending.startChatWithPrompt("/report ");
    expect(chat().activeConversationId).toBeNull();
    expect(chat().pendingInput).toBe("/report ");
    expect(m.settings.useSettingsStore.getState().viewMode).toBe("chat");
    expect(m.workspace.useWorkspaceStore.getState().currentPath).toBeNull();
    expect(loop.calls).toEqual([]);
  });
});
