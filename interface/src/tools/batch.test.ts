import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createHash } from "node:crypto";
import type { MemoryHost } from "../platform/memoryHost";
import type { Message } from "../chat/store/types";

// Host commands: the ones a test scripts (window handling), else the
// in-memory file system.
const bridge = vi.hoisted(() => ({
  scripted: new Map<string, (args: Record<string, unknown>) => unknown>(),
  calls: [] as string[],
  host: null as MemoryHost | null,
}));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  bridge.host = createMemoryHost();
  return {
    invoke: async (cmd: string, args?: Record<string, unknown>) => {
      bridge.calls.push(cmd);
      const scripted = bridge.scripted.get(cmd);
      return scripted ? scripted(args ?? {}) : bridge.host!.invoke(cmd, args);
    },
  };
});

type Modules = {
  chat: typeof import("../chat/store/chatStore");
  exec: typeof import("../execution");
  batch: typeof import("./batch");
  registry: typeof import("./registry");
  hooks: typeof import("./hooks");
  services: typeof import("./services");
  runs: typeof import("../permissions/agentRuns");
};
let m: Modules;

const importModules = async (): Promise<Modules> => ({
  chat: await import("../chat/store/chatStore"),
  exec: await import("../execution"),
  batch: await import("./batch"),
  registry: await import("./registry"),
  hooks: await import("./hooks"),
  services: await import("./services"),
  runs: await import("../permissions/agentRuns"),
});

// The first import of these modules transforms them, which on a loaded
// machine takes longer than a hook may: done once while the file is collected,
// the hooks' imports only evaluate them again.
await (await Promise.all([importModules(), import("../platform"), import("../i18n")]))[0].chat.whenIndexMerged();

/** How long a wait for the store may take in a loaded test run. */
const SETTLE = { timeout: 15_000 };

/** A tool whose answer the test controls: `release(answer)` settles the oldest pending call. */
function controlledTool(name: string) {
  const pending: Array<(answer: string) => void> = [];
  const inputs: Array<Record<string, unknown>> = [];
  m.registry.toolRegistry.register({
    name,
    description: name,
    inputSchema: { type: "object", properties: {} },
    execute: (input) => {
      inputs.push(input);
      return new Promise<string>((resolve) => pending.push(resolve));
    },
  });
  return { inputs, release: (answer: string) => pending.shift()?.(answer), get started() { return inputs.length; } };
}

function answeringTool(name: string, answer: (input: Record<string, unknown>) => string | Promise<string>) {
  const inputs: Array<Record<string, unknown>> = [];
  m.registry.toolRegistry.register({
    name,
    description: name,
    inputSchema: { type: "object", properties: {} },
    execute: async (input) => {
      inputs.push(input);
      return answer(input);
    },
  });
  return inputs;
}

interface Run {
  conversationId: string;
  messageId: string;
  loopId: string;
  executionId: string;
  router: InstanceType<Modules["exec"]["ExecutionEventRouter"]>;
  toolCallToStepId: Map<string, string>;
  abort: AbortController;
  calls: Array<{ id: string; name: string; input: Record<string, unknown> }>;
}

/** A conversation with a streaming assistant message and one trace step per call, as the loop leaves them. */
function startRun(calls: Array<{ name: string; input?: Record<string, unknown> }>): Run {
  const store = m.chat.useChatStore.getState();
  const conversationId = store.createConversation("/work");
  const loopId = `loop-${conversationId}`;
  const messageId = `msg-${conversationId}`;
  store.addMessage(conversationId, {
    id: messageId,
    role: "assistant",
    content: "",
    timestamp: Date.now(),
    isStreaming: true,
    toolCalls: [],
    loopId,
  });
  const execution = m.exec.useExecutionStore.getState().createExecution(conversationId, loopId);
  const router = new m.exec.ExecutionEventRouter({
    executionStore: m.exec.useExecutionStore,
    appendToolCallContext: (loop, record) => m.chat.useChatStore.getState().appendToolCallContext(conversationId, loop, record),
  });
  const toolCallToStepId = new Map<string, string>();
  const collected = calls.map((c, i) => {
    const call = { id: `call-${i}`, name: c.name, input: c.input ?? {} };
    const stepId = router.createStepForToolUse(loopId, { toolName: call.name, toolInput: call.input });
    if (stepId) toolCallToStepId.set(call.id, stepId);
    return call;
  });
  return {
    conversationId,
    messageId,
    loopId,
    executionId: execution.id,
    router,
    toolCallToStepId,
    abort: new AbortController(),
    calls: collected,
  };
}

function execute(run: Run, extra: Partial<Parameters<Modules["batch"]["executeToolBatch"]>[0]> = {}) {
  return m.batch.executeToolBatch({
    collectedToolCalls: run.calls,
    toolCallToStepId: run.toolCallToStepId,
    conversationId: run.conversationId,
    assistantMsgId: run.messageId,
    loopId: run.loopId,
    abortController: run.abort,
    eventRouter: run.router,
    executionId: run.executionId,
    toolContext: { conversationId: run.conversationId, loopId: run.loopId, workspacePath: "/work" },
    continueLoop: true,
    ...extra,
  });
}

const message = (run: Run): Message =>
  m.chat.useChatStore.getState().conversations[run.conversationId]!.messages.find((x) => x.id === run.messageId)!;
const resultOf = (run: Run, i: number) => {
  const call = message(run).toolCalls!.find((c) => c.id === `call-${i}`)!;
  return { result: call.result, isError: call.isError === true, executing: call.isExecuting };
};
const stepOf = (run: Run, i: number) =>
  m.exec.useExecutionStore
    .getState()
    .executions[run.executionId]!.steps.find((s) => s.id === run.toolCallToStepId.get(`call-${i}`))!;

beforeEach(async () => {
  vi.resetModules();
  bridge.scripted.clear();
  bridge.calls.length = 0;
  window.__TARNIX_INTERNALS__ = { transport: "desktop", label: "main", os: { platform: "macos" } };
  m = await importModules();
  const platform = await import("../platform");
  await platform.initPlatform();
  const i18n = await import("../i18n");
  i18n.initLocaleSetting("zh-CN");
  await m.chat.whenIndexMerged();
});

afterEach(() => {
  delete window.__TARNIX_INTERNALS__;
});

describe("a parallel batch", () => {
  it("records each result as it settles: one hung call holds neither the others nor their trace", async () => {
    answeringTool("quick_a", () => "A done");
    const hung = controlledTool("slow");
    answeringTool("quick_b", () => "Error: B failed");
    const run = startRun([{ name: "quick_a" }, { name: "slow" }, { name: "quick_b" }]);

    const batch = execute(run);
    await vi.waitFor(() => {
      expect(resultOf(run, 0)).toEqual({ result: "A done", isError: false, executing: false });
      expect(resultOf(run, 2)).toEqual({ result: "Error: B failed", isError: false, executing: false });
    }, SETTLE);
    expect(resultOf(run, 1).executing).toBe(true);
    expect(stepOf(run, 0).status).toBe("completed");
    expect(stepOf(run, 1).status).toBe("running");
    // A tool that answers with an error text has ended; its result shows as an error.
    expect(stepOf(run, 2).status).toBe("completed");
    expect(stepOf(run, 2).detailBlocks.find((b) => b.id.endsWith("-result"))?.type).toBe("error");
    expect(message(run).isStreaming).toBe(false);
    expect(m.runs.getAgentRun(run.loopId)?.conversationId).toBe(run.conversationId);

    hung.release("slow done");
    await expect(batch).resolves.toEqual({ mcpChanged: false });
    expect(resultOf(run, 1)).toEqual({ result: "slow done", isError: false, executing: false });
    // The model's context has the three results in call order.
    expect(message(run).toolCallsForContext?.map((r) => [r.name, r.result])).toEqual([
      ["quick_a", "A done"],
      ["slow", "slow done"],
      ["quick_b", "Error: B failed"],
    ]);
    expect(m.runs.getAgentRun(run.loopId)).toBeUndefined();
  });

  it("a stop ends the wait for a hung call at once; it gets the interruption as an error", async () => {
    answeringTool("quick", () => "ok");
    controlledTool("slow");
    const run = startRun([{ name: "quick" }, { name: "slow" }]);
    const batch = execute(run);
    await vi.waitFor(() => expect(resultOf(run, 0).result).toBe("ok"), SETTLE);
    run.abort.abort();
    await batch;
    expect(resultOf(run, 1)).toMatchObject({ isError: true, executing: false });
    expect(resultOf(run, 1).result).toMatch(/^Error: /);
    expect(stepOf(run, 1).status).toBe("error");
    expect(message(run).toolCallsForContext).toHaveLength(2);
  });
});

describe("a command-sequential batch", () => {
  it("stop during the batch: the running call is interrupted and every unstarted call gets its cancel result", async () => {
    const commands = controlledTool("run_command");
    const run = startRun([
      { name: "run_command", input: { command: "echo one" } },
      { name: "run_command", input: { command: "echo two" } },
      { name: "run_command", input: { command: "echo three" } },
    ]);
    const batch = execute(run);
    await vi.waitFor(() => expect(commands.started).toBe(1), SETTLE);
    run.abort.abort();
    await batch;

    expect(commands.started).toBe(1);
    expect(resultOf(run, 0)).toMatchObject({ isError: true, executing: false });
    for (const i of [1, 2]) {
      expect(resultOf(run, i)).toEqual({ result: "[已取消]", isError: false, executing: false });
      expect(stepOf(run, i).status).toBe("completed");
    }
    // Every call of the turn has a result the next request can carry.
    expect(message(run).toolCallsForContext).toHaveLength(3);
  });

  it("runs shell commands one after another", async () => {
    const commands = controlledTool("run_command");
    const run = startRun([
      { name: "run_command", input: { command: "echo one" } },
      { name: "run_command", input: { command: "echo two" } },
    ]);
    const batch = execute(run);
    await vi.waitFor(() => expect(commands.started).toBe(1), SETTLE);
    await new Promise((r) => setTimeout(r, 20));
    expect(commands.started).toBe(1);
    commands.release("one");
    await vi.waitFor(() => expect(commands.started).toBe(2), SETTLE);
    commands.release("two");
    await batch;
    expect([resultOf(run, 0).result, resultOf(run, 1).result]).toEqual(["one", "two"]);
  });
});

describe("hooks and skill validators around each call", () => {
  it("block with and without a reason, a replaced input, and the allowed-tools refusal", async () => {
    const echoed = answeringTool("echo", (input) => JSON.stringify(input));
    const post: Array<{ toolName: string; toolInput: unknown; result: string; error: boolean }> = [];
    m.hooks.registerLifecycleHook("preToolCall", (event) => {
      const tag = (event.toolInput as { tag?: string }).tag;
      if (tag === "quiet") event.blocked = true;
      if (tag === "loud") {
        event.blocked = true;
        event.blockReason = "不允许";
      }
      if (tag === "swap") event.modifiedInput = { tag: "swapped" };
    });
    m.hooks.registerLifecycleHook("postToolCall", (event) => {
      post.push({ toolName: event.toolName, toolInput: event.toolInput, result: event.result, error: event.error });
    });
    const run = startRun([
      { name: "echo", input: { tag: "quiet" } },
      { name: "echo", input: { tag: "loud" } },
      { name: "echo", input: { tag: "swap" } },
      { name: "echo", input: { tag: "refused" } },
    ]);
    await execute(run, { inputValidators: { echo: (input) => input.tag !== "refused" } });

    expect(resultOf(run, 0)).toEqual({ result: "[被 hook 拦截]", isError: false, executing: false });
    expect(resultOf(run, 1)).toEqual({ result: "不允许", isError: true, executing: false });
    expect(resultOf(run, 2)).toEqual({ result: '{"tag":"swapped"}', isError: false, executing: false });
    expect(resultOf(run, 3)).toEqual({
      result: "此操作被技能的 allowed-tools 限制拦截：工具 echo 的输入不符合约束条件",
      isError: true,
      executing: false,
    });
    expect(echoed).toEqual([{ tag: "swapped" }]);
    // Only the call that ran is reported after it ran, with the input it ran with.
    expect(post).toEqual([{ toolName: "echo", toolInput: { tag: "swapped" }, result: '{"tag":"swapped"}', error: false }]);
  });

  it("a throwing tool is reported to the post hook as an error and recorded as one", async () => {
    provideFailingMcp(m);
    const post: Array<{ result: string; error: boolean }> = [];
    m.hooks.registerLifecycleHook("postToolCall", (e) => void post.push({ result: e.result, error: e.error }));
    const run = startRun([{ name: "files__read" }]);
    await execute(run);
    expect(resultOf(run, 0)).toEqual({ result: "Error: server went away", isError: true, executing: false });
    expect(post).toEqual([{ result: "Error: server went away", error: true }]);
    // The model reads the same text, marked as an error once.
    expect(message(run).toolCallsForContext?.map((r) => r.result)).toEqual(["Error: server went away"]);
  });
});

function provideFailingMcp(mods: Modules) {
  mods.services.provideToolServices({
    mcpManager: {
      listTools: () => [],
      isConnected: () => true,
      callTool: async () => Promise.reject(new Error("server went away")),
    },
  });
}

describe("planned steps follow the tool steps", () => {
  it("the linked planned step completes and the next pending one goes to the next call of the batch", async () => {
    answeringTool("first", () => "1");
    const second = controlledTool("second");
    const run = startRun([{ name: "first" }, { name: "second" }]);
    const store = m.exec.useExecutionStore.getState();
    store.setPlannedSteps(run.executionId, [
      { index: 1, description: "a", status: "pending" },
      { index: 2, description: "b", status: "pending" },
      { index: 3, description: "c", status: "pending" },
    ]);
    store.linkPlannedStep(run.executionId, 1, run.toolCallToStepId.get("call-0")!);
    const batch = execute(run);
    await vi.waitFor(() => expect(resultOf(run, 0).result).toBe("1"), SETTLE);
    const planned = () => m.exec.useExecutionStore.getState().executions[run.executionId]!.plannedSteps;
    expect(planned().map((p) => [p.status, p.linkedStepId])).toEqual([
      ["completed", run.toolCallToStepId.get("call-0")],
      ["running", run.toolCallToStepId.get("call-1")],
      ["pending", undefined],
    ]);
    second.release("2");
    await batch;
    expect(planned().map((p) => p.status)).toEqual(["completed", "completed", "pending"]);
  });
});

describe("a computer batch", () => {
  it("one click and one screenshot: the window is hidden once, the previous app activated, two steps shown", async () => {
    const cu = {
      hidden: false,
      events: [] as string[],
      isSessionWindowHidden: () => cu.hidden,
      setSessionWindowHidden: (h: boolean) => {
        cu.hidden = h;
        cu.events.push(`hidden:${h}`);
      },
      setComputerUseActive: (a: boolean) => void cu.events.push(`active:${a}`),
      pauseComputerUseStatus: () => void cu.events.push("paused"),
      setCurrentAction: (label: string) => void cu.events.push(`action:${label}`),
      incrementComputerUseStep: (action: string) => void cu.events.push(`step:${action}`),
      setBatchWindowManaged: (on: boolean) => void cu.events.push(`managed:${on}`),
      setSkipAutoScreenshot: (on: boolean) => void cu.events.push(`skip:${on}`),
    };
    m.services.provideToolServices({ computerUse: cu });
    bridge.scripted.set("get_active_window", () => ({ app_name: "Safari", window_title: "", bundle_id: "" }));
    bridge.scripted.set("window_hide", () => null);
    bridge.scripted.set("activate_app", (args) => `activated ${String(args.appName)}`);
    answeringTool("computer", (input) => `did ${String(input.action)}`);
    const run = startRun([
      { name: "computer", input: { action: "click", x: 10, y: 20 } },
      { name: "computer", input: { action: "screenshot" } },
    ]);
    await execute(run);

    expect(bridge.calls.filter((c) => ["get_active_window", "window_hide", "activate_app"].includes(c))).toEqual([
      "get_active_window",
      "window_hide",
      "activate_app",
    ]);
    expect(cu.events).toEqual([
      "hidden:true",
      "active:true",
      "managed:true",
      "skip:true",
      "action:点击 (10, 20)",
      "step:click",
      "skip:false",
      "action:截屏",
      "step:screenshot",
      "managed:false",
      "skip:false",
    ]);
    const calls = message(run).toolCalls!;
    expect(calls.map((c) => c.hideScreenshot)).toEqual([true, false]);
  });

  it("window handling that fails or hangs is skipped, and the batch still runs", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      bridge.scripted.set("get_active_window", () => new Promise(() => {}));
      bridge.scripted.set("window_hide", () => Promise.reject(new Error("no window")));
      answeringTool("computer", () => "clicked");
      const run = startRun([{ name: "computer", input: { action: "type", text: "hello" } }]);
      const batch = execute(run);
      await vi.advanceTimersByTimeAsync(2_500);
      await batch;
      expect(resultOf(run, 0).result).toBe("clicked");
      expect(bridge.calls).not.toContain("activate_app");
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    { input: { action: "screenshot" }, label: "截屏", hide: false },
    { input: { action: "move", x: 1, y: 2 }, label: "移动鼠标 (1, 2)", hide: true },
    { input: { action: "scroll", direction: "down" }, label: "滚动 down", hide: true },
    { input: { action: "drag", startX: 1, startY: 2, endX: 3, endY: 4 }, label: "拖拽 (1,2) → (3,4)", hide: true },
    { input: { action: "type", text: "x".repeat(40) }, label: `输入: ${"x".repeat(30)}`, hide: true },
    { input: { action: "key", key: "c", modifiers: ["cmd", "shift"] }, label: "按键: cmd+shift+c", hide: true },
    { input: { action: "key", key: "enter" }, label: "按键: enter", hide: true },
    { input: { action: "wait" }, label: "等待 1000ms", hide: true },
    { input: { action: "wait", duration: 250 }, label: "等待 250ms", hide: true },
    { input: { action: "zoom" }, label: "zoom", hide: true },
    { input: { action: "screenshot", show_user: false }, label: "截屏", hide: true },
    { input: { action: "click", x: 0, y: 0, show_user: true }, label: "点击 (0, 0)", hide: false },
  ])("$label", ({ input, label, hide }) => {
    expect(m.batch.computerActionLabel(input)).toBe(label);
    expect(m.batch.hidesScreenshot(input)).toBe(hide);
  });
});

it("an MCP install reports a changed tool list only when the loop goes on", async () => {
  answeringTool("manage_mcp_server", () => "installed");
  const go = startRun([{ name: "manage_mcp_server", input: { action: "install" } }]);
  await expect(execute(go)).resolves.toEqual({ mcpChanged: true });
  const stop = startRun([{ name: "manage_mcp_server", input: { action: "install" } }]);
  await expect(execute(stop, { continueLoop: false })).resolves.toEqual({ mcpChanged: false });
  const list = startRun([{ name: "manage_mcp_server", input: { action: "list" } }]);
  await expect(execute(list)).resolves.toEqual({ mcpChanged: false });
});

it("a result over 8,192 characters is a disk reference in the conversation, whole in the model's context", async () => {
  const long = "r".repeat(9_000);
  answeringTool("run_command", () => long);
  const run = startRun([{ name: "run_command", input: { command: "cat big.log" } }]);
  await execute(run);
  expect(resultOf(run, 0).result).toMatch(/^\[session-memory:/);
  expect(message(run).toolCallsForContext?.[0]?.result).toBe(long);
});

describe("what a batch leaves behind", () => {
  /**
   * The ids and times of a run in a form that stays the same from run to run:
   * the conversation's id, every trace id (by first appearance) and every
   * time; long texts as their length and a digest of the content.
   */
  function stable(value: unknown, run: Run): unknown {
    const ids = new Map<string, string>([[run.conversationId, "<conversation>"], [run.executionId, "<execution>"]]);
    for (const [callId, stepId] of run.toolCallToStepId) ids.set(stepId, `<step of ${callId}>`);
    const TIMES = new Set(["timestamp", "startTime", "endTime", "duration", "durationMs"]);
    const text = (s: string) => {
      let out = s;
      for (const [id, name] of ids) out = out.split(id).join(name);
      return out.length > 300 ? `<${out.length} characters, digest ${createHash("sha256").update(out).digest("hex").slice(0, 16)}>` : out;
    };
    const walk = (v: unknown, key?: string): unknown => {
      if (key !== undefined && TIMES.has(key) && typeof v === "number") return "<time>";
      if (typeof v === "string") return text(v);
      if (Array.isArray(v)) return v.map((x) => walk(x));
      if (typeof v === "object" && v !== null) return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, walk(x, k)]));
      return v;
    };
    return walk(value);
  }

  it("a mixed batch: the message, its stored line and the trace, field by field and in order", async () => {
    const slow = controlledTool("slow");
    answeringTool("echo", (input) => JSON.stringify(input));
    answeringTool("run_command", (input) => (input.command === "cat big.log" ? "r".repeat(9_000) : "done"));
    m.registry.toolRegistry.register({
      name: "snap",
      description: "snap",
      inputSchema: { type: "object", properties: {} },
      execute: async () => [
        { type: "text", text: "captured" },
        { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBORw0KGgo=" } },
      ],
    });
    provideFailingMcp(m);
    m.hooks.registerLifecycleHook("preToolCall", (event) => {
      const tag = (event.toolInput as { tag?: string }).tag;
      if (tag === "quiet") event.blocked = true;
      if (tag === "loud") {
        event.blocked = true;
        event.blockReason = "不允许";
      }
      if (tag === "swap") event.modifiedInput = { tag: "swapped" };
    });
    const run = startRun([
      { name: "slow", input: { path: "/work/notes.md" } },
      { name: "echo", input: { tag: "quiet" } },
      { name: "echo", input: { tag: "loud" } },
      { name: "echo", input: { tag: "swap" } },
      { name: "echo", input: { tag: "refused" } },
      { name: "run_command", input: { command: "cat big.log" } },
      { name: "run_command", input: { command: "true" } },
      { name: "snap", input: {} },
      { name: "files__read", input: { path: "/work/a.txt" } },
    ]);
    // The loop's router also adds the held records at once.
    run.router = new m.exec.ExecutionEventRouter({
      executionStore: m.exec.useExecutionStore,
      appendToolCallContext: (loop, record) => m.chat.useChatStore.getState().appendToolCallContext(run.conversationId, loop, record),
      appendToolCallContexts: (loop, records) =>
        m.chat.useChatStore.getState().appendToolCallContexts(run.conversationId, loop, records),
    });
    const exec = m.exec.useExecutionStore.getState();
    exec.setPlannedSteps(run.executionId, [
      { index: 1, description: "读笔记", status: "pending" },
      { index: 2, description: "跑命令", status: "pending" },
      { index: 3, description: "收尾", status: "pending" },
    ]);
    exec.linkPlannedStep(run.executionId, 1, run.toolCallToStepId.get("call-3")!);

    // The log's first rewrite is held until every call has ended, so the
    // rewrites that follow it meet one another waiting.
    let releaseDisk = () => {};
    const diskHeld = new Promise<void>((resolve) => (releaseDisk = resolve));
    let rewrites = 0;
    bridge.scripted.set("replace_message_line", async (args) => {
      if (rewrites++ === 0) await diskHeld;
      return bridge.host!.invoke("replace_message_line", args);
    });
    const batch = execute(run, { inputValidators: { echo: (input) => input.tag !== "refused" } });
    // The first call ends last, so the order of ending differs from the order of the calls.
    await vi.waitFor(() => expect(message(run).toolCalls!.filter((c) => c.isExecuting).map((c) => c.id)).toEqual(["call-0"]), SETTLE);
    slow.release("notes");
    await batch;
    releaseDisk();
    const storage = await import("../chat/store/conversationStorage");
    await storage.shutdownConversationStorage();

    const { safeFileName } = await import("../chat/store/sessionDir");
    const { APP_DATA } = await import("../platform/memoryHost");
    const log = bridge.host!.readText(`${APP_DATA}/conversations/${safeFileName(run.conversationId)}/messages.jsonl`) ?? "";
    const stored = log
      .split("\n")
      .filter((l) => l !== "")
      .map((l) => JSON.parse(l) as Message)
      .filter((l) => l.id === run.messageId);
    const execution = m.exec.useExecutionStore.getState().executions[run.executionId];
    await expect(
      JSON.stringify(stable({ message: message(run), stored, execution }, run), null, 2) + "\n",
    ).toMatchFileSnapshot("./fixtures/mixedBatchRecords.json");
  });
});
