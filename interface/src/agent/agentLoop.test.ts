// The agent loop with a scripted model: each model call of a run is answered
// by the next script of the queue, which streams events to the loop as the
// adapters do. The files are the in-memory host's; the tool pipeline, the
// conversation store and the trace are the real ones.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MemoryHost } from "../platform/memoryHost";
import type { ChatRequestOptions, LLMEventHandler, Message as LLMMessage } from "../llm/types";

// Host commands: the ones a test scripts, else the in-memory file system.
const bridge = vi.hoisted(() => ({
  host: null as MemoryHost | null,
  scripted: new Map<string, (args: Record<string, unknown>) => unknown>(),
}));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  return {
    invoke: async (cmd: string, args?: Record<string, unknown>) => {
      const scripted = bridge.scripted.get(cmd);
      if (scripted) return scripted(args ?? {});
      bridge.host ??= createMemoryHost();
      return bridge.host.invoke(cmd, args);
    },
  };
});

/** One model call: what it was sent, and the script that answers it. */
interface Call {
  messages: LLMMessage[];
  options: ChatRequestOptions;
}
type Script = (call: Call, emit: LLMEventHandler) => Promise<void> | void;
const model = vi.hoisted(() => ({ scripts: [] as Array<(c: unknown, e: unknown) => unknown>, calls: [] as unknown[] }));
vi.mock("../llm/anthropic", () => ({
  AnthropicAdapter: class {
    async chat(messages: LLMMessage[], options: ChatRequestOptions, onEvent: LLMEventHandler): Promise<void> {
      const call: Call = { messages: structuredClone(messages), options: { ...options, signal: undefined } };
      model.calls.push(call);
      const script = model.scripts.shift();
      if (!script) throw new Error("no script left for this model call");
      await script(call, onEvent);
    }
  },
  buildAnthropicRequest: () => ({}),
}));

type Modules = {
  loop: typeof import("./agentLoop");
  services: typeof import("../services/agentServices");
  chat: typeof import("../chat/store/chatStore");
  settings: typeof import("../settings/settingsStore");
  registry: typeof import("../tools/registry");
  exec: typeof import("../execution");
  queued: typeof import("../tools/queuedInput");
  llm: typeof import("../llm");
  memory: typeof import("../platform/memoryHost");
};
let m: Modules;
const calls = () => model.calls as Call[];

// ---------------------------------------------------------------- scripts

const text = (t: string, stopReason = "end_turn"): Script => (_c, emit) => {
  emit({ type: "text", text: t });
  emit({ type: "usage", usage: { inputTokens: 100, outputTokens: 10 } });
  emit({ type: "done", stopReason });
};
const tool = (id: string, name: string, input: Record<string, unknown> = {}, say = ""): Script => (_c, emit) => {
  if (say) emit({ type: "text", text: say });
  emit({ type: "tool_use", id, name, input });
  emit({ type: "done", stopReason: "tool_use" });
};
/** Streams a first piece, then waits until the run's signal ends the call, as a transport does. */
const hangs = (first = ""): Script => (_call, emit) => {
  if (first) emit({ type: "text", text: first });
  const signal = activeSignal();
  return new Promise((_resolve, reject) => {
    const fail = () => reject(Object.assign(new Error("The operation was aborted."), { name: "AbortError" }));
    if (signal.aborted) fail();
    signal.addEventListener("abort", fail, { once: true });
  });
};
const fails = (error: Error): Script => () => {
  throw error;
};

let signalOf: () => AbortSignal = () => new AbortController().signal;
const activeSignal = () => signalOf();

function script(...scripts: Script[]): void {
  model.scripts.push(...(scripts as Array<(c: unknown, e: unknown) => unknown>));
}

// ---------------------------------------------------------------- set-up

const SETTLE = { timeout: 15_000 };
let conversationId = "";
let notices: string[] = [];

const importModules = () =>
  Promise.all([
    import("./agentLoop"),
    import("../services/agentServices"),
    import("../chat/store/chatStore"),
    import("../settings/settingsStore"),
    import("../tools/registry"),
    import("../execution"),
    import("../tools/queuedInput"),
    import("../llm"),
    import("../platform/memoryHost"),
  ]);

// The first import transforms most of the application, which on a loaded
// machine takes longer than a hook may. Done once while the file is
// collected, each test's fresh import below only evaluates the modules again;
// the store of this first import settles before any test starts.
await (await importModules())[2].whenIndexMerged();

async function load(): Promise<void> {
  vi.resetModules();
  bridge.host = null;
  bridge.scripted.clear();
  model.scripts = [];
  model.calls = [];
  const [loop, services, chat, settings, registry, exec, queued, llm, memory] = await importModules();
  m = { loop, services, chat, settings, registry, exec, queued, llm, memory };
  await chat.whenIndexMerged();
  settings.useSettingsStore.setState((s) => {
    const anthropicProvider = s.providers.find((p) => p.id === "anthropic")!;
    anthropicProvider.apiKey = "sk-ant-test";
    anthropicProvider.enabled = true;
    s.activeModel = { providerId: "anthropic", modelId: "claude-sonnet-4-6" };
    s.agentMaxTurns = undefined;
    s.maxOutputTokens = 0;
  });
  notices = [];
  services.provideAgentServices({
    notifyTaskCompleted: (title) => void notices.push(`done:${title}`),
    notifyTaskError: (title) => void notices.push(`error:${title}`),
  });
  conversationId = chat.useChatStore.getState().createConversation(null);
  signalOf = () => {
    // The controller the loop made for this conversation.
    return (chat.useChatStore.getState() as unknown as { getAbortController(id: string): AbortController })
      .getAbortController(conversationId).signal;
  };
}

beforeEach(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "debug").mockImplementation(() => {});
  window.localStorage.clear();
  await load();
});

afterEach(() => {
  m.loop.setTurnTimeoutMs();
  vi.restoreAllMocks();
});

const conv = () => m.chat.useChatStore.getState().conversations[conversationId]!;
const messages = () => conv().messages;
const lastAssistant = () => messages().filter((x) => x.role === "assistant").at(-1)!;
const contentText = (content: unknown) =>
  typeof content === "string" ? content : (content as Array<{ type: string; text?: string }>).map((b) => b.text ?? "").join("");
const checkpointPath = () => `${m.memory.APP_DATA}/conversations/${conversationId}/checkpoint.json`;
const checkpointText = () => bridge.host?.readText(checkpointPath()) ?? "";

function registerTool(name: string, execute: (input: Record<string, unknown>) => Promise<string> | string) {
  const inputs: Array<Record<string, unknown>> = [];
  m.registry.toolRegistry.register({
    name,
    description: `the ${name} tool`,
    inputSchema: { type: "object", properties: { n: { type: "number" } } },
    execute: async (input) => {
      inputs.push(input);
      return execute(input);
    },
  });
  return inputs;
}

const run = (input: string, options?: Parameters<Modules["loop"]["runAgentLoop"]>[2]) =>
  m.loop.runAgentLoop(conversationId, input, options);

// ---------------------------------------------------------------- tests

describe("a run to its final answer", () => {
  it("streams, runs the tools the model asks for, feeds their results back and ends completed", async () => {
    const seen = registerTool("probe", (input) => `probe answered ${String(input.n)}`);
    script(tool("t1", "probe", { n: 1 }, "Let me look."), tool("t2", "probe", { n: 2 }), text("All done."));

    const result = await run("check the thing");

    expect(result).toEqual({ reason: "completed" });
    expect(seen).toEqual([{ n: 1 }, { n: 2 }]);
    expect(calls()).toHaveLength(3);

    // Every request carries the assembled prompt: cacheable sections first, the time uncacheable.
    const first = calls()[0]!.options;
    expect(first.systemPrompt).toContain("## 工作方式 - 主动出击！");
    expect(first.systemPrompt).toContain("## 安全提醒（每轮检查）");
    expect(first.systemPromptSections?.map((s) => s.cacheable)).toEqual([true, false, true, false]);
    expect(first.systemPromptSections?.[1]?.name).toContain("current-time");
    expect((first.tools ?? []).map((t) => t.name)).not.toContain("probe"); // not a core tool: deferred
    expect(first.systemPrompt).toContain("- probe — the probe tool");

    // The results go back in order.
    const third = calls()[2]!.messages;
    expect(third.map((x) => x.role)).toEqual(["user", "assistant", "assistant"]);
    expect(third[1]!.toolCalls?.map((c) => [c.id, c.result])).toEqual([["t1", "probe answered 1"]]);
    expect(third[2]!.toolCalls?.map((c) => [c.id, c.result])).toEqual([["t2", "probe answered 2"]]);

    expect(messages().map((x) => [x.role, contentText(x.content)])).toEqual([
      ["user", "check the thing"],
      ["assistant", "Let me look."],
      ["assistant", ""],
      ["assistant", "All done."],
    ]);
    expect(messages().every((x) => !x.isStreaming)).toBe(true);
    expect(conv().status).toBe("completed");
    expect(lastAssistant().executionSteps?.length).toBe(2);
    await vi.waitFor(() => expect(checkpointText()).toBe(""), SETTLE);
    expect(notices).toEqual([`done:${conv().title}`]);
  });

  it("at its end clears the skills the run activated and ends only this conversation's skill hooks", async () => {
    const ended: string[] = [];
    m.services.provideAgentServices({ deactivateConversationSkillHooks: (id) => void ended.push(id) });
    registerTool("activate", () => {
      m.chat.useChatStore.setState((s) => {
        const c = s.conversations[conversationId]!;
        c.activeSkills = ["docx"];
        c.activeSkillArgs = { docx: "a.md" };
      });
      return "activated";
    });
    script(tool("t1", "activate"), text("Done."));
    expect(await run("use the skill")).toEqual({ reason: "completed" });
    expect(ended).toEqual([conversationId]);
    expect(conv().activeSkills).toBeUndefined();
    expect(conv().activeSkillArgs).toBeUndefined();
  });

  it("without a key adds exactly the user's text and the key message, and nothing else", async () => {
    m.settings.useSettingsStore.setState((s) => {
      s.providers.find((p) => p.id === "anthropic")!.apiKey = "";
    });
    const result = await run("hello");
    expect(result).toEqual({ reason: "error", error: "API Key not configured" });
    expect(messages().map((x) => [x.role, x.content])).toEqual([
      ["user", "hello"],
      ["assistant", "请先在设置中配置你的 API Key。"],
    ]);
    expect(conv().status).toBe("idle");
    expect(Object.keys(m.exec.useExecutionStore.getState().executions)).toEqual([]);
    expect(calls()).toHaveLength(0);
  });

  it("stops at the turn limit with the limit message, completed", async () => {
    registerTool("probe", () => "ok");
    m.settings.useSettingsStore.setState((s) => void (s.agentMaxTurns = 2));
    (await import("../i18n")).setLocaleSetting("zh-CN");
    script(tool("a", "probe"), tool("b", "probe"));
    const result = await run("loop forever");
    expect(result).toEqual({ reason: "completed" });
    expect(calls()).toHaveLength(2);
    expect(lastAssistant().content).toBe("已完成 2 轮执行。如果任务尚未完成，直接发送消息即可继续。");
    expect(conv().status).toBe("completed");
    // A run that ended leaves no checkpoint, whatever ended it.
    await vi.waitFor(() => expect(checkpointText()).toBe(""), SETTLE);
  });

  it("runs one more turn for input queued during the last one", async () => {
    script(
      (_c, emit) => {
        m.queued.queueUserInput(conversationId, "[agent-result] background finished", true);
        text("first answer")(_c, emit);
      },
      text("second answer"),
    );
    await run("go");
    expect(calls()).toHaveLength(2);
    const second = calls()[1]!.messages;
    expect(second.some((x) => x.isSystem && x.content === "[agent-result] background finished")).toBe(true);
  });
});

describe("max-tokens stops", () => {
  it("resumes twice, the first resume with the doubled budget, then finishes", async () => {
    script(text("part 1", "max_tokens"), text("part 2", "max_tokens"), text("part 3"));
    const result = await run("write a long essay");
    expect(result).toEqual({ reason: "completed" });
    const resumes = messages().filter((x) => x.isSystem);
    expect(resumes).toHaveLength(2);
    expect(resumes[0]!.content).toMatch(/^Output token limit reached\. Resume directly/);
    // Each resume sends the cut answer back before the resume message.
    const resumed = calls()[1]!.messages.map((x) => [x.role, contentText(x.content)]);
    expect(resumed.slice(-2)).toEqual([
      ["assistant", "part 1"],
      ["user", resumes[0]!.content],
    ]);
    const budgets = calls().map((c) => c.options.maxTokens);
    expect(budgets[1]).toBe(Math.min(2 * budgets[0]!, 200_000 - 1_000));
    expect(budgets[2]).toBe(budgets[0]);
  });

  it("after three resumes in a row ends with the exhausted text and the error status", async () => {
    script(...Array.from({ length: 4 }, (_, i) => text(`part ${i}`, "max_tokens")));
    const result = await run("write forever");
    expect(result).toEqual({ reason: "error", error: "Max output tokens recovery exhausted" });
    expect(messages().filter((x) => x.isSystem)).toHaveLength(3);
    expect(contentText(lastAssistant().content)).toContain("**Error:** 模型连续 3 次输出达到 token 上限仍未完成。建议：\n1. 缩短当前对话或开启新会话");
    expect(conv().status).toBe("error");
  });

  it("is not resumed when the turn collected tool calls", async () => {
    const seen = registerTool("probe", () => "ok");
    script((_c, emit) => {
      emit({ type: "tool_use", id: "t", name: "probe", input: {} });
      emit({ type: "done", stopReason: "max_tokens" });
    });
    const result = await run("go");
    expect(result).toEqual({ reason: "completed" });
    expect(seen).toHaveLength(1);
    expect(calls()).toHaveLength(1);
  });
});

describe("failed model calls", () => {
  it.each([
    ["the retry fails before any text: the first attempt's text stays", [], "The orchard has"],
    ["the retry streams its own text and fails: that text stays", ["The orchard had"], "The orchard had"],
  ])("a stream cut after some text, %s, with the error after it", async (_name, retryText, kept) => {
    const cut = new m.llm.LLMError("Stream ended before the answer was complete", "network_error", { retryable: true, retryAfterMs: 10 });
    script(
      (_c, emit) => {
        emit({ type: "text", text: "The orchard has" });
        throw cut;
      },
      (_c, emit) => {
        for (const t of retryText) emit({ type: "text", text: t });
        throw new m.llm.LLMError("Malformed event in the model's stream: x", "unknown");
      },
    );
    const result = await run("go");
    expect(result.reason).toBe("error");
    expect(calls()).toHaveLength(2);
    expect(contentText(lastAssistant().content)).toBe(`${kept}\n\n**Error:** Malformed event in the model's stream: x`);
  });

  it("a retry that answers replaces the text the cut attempt had streamed", async () => {
    script(
      (_c, emit) => {
        emit({ type: "text", text: "The orchard has" });
        throw new m.llm.LLMError("Stream ended before the answer was complete", "network_error", { retryable: true, retryAfterMs: 10 });
      },
      text("Forty trees."),
    );
    expect(await run("go")).toEqual({ reason: "completed" });
    expect(contentText(lastAssistant().content)).toBe("Forty trees.");
  });

  it("retries, and runs only the tools of the attempt that succeeded; the failed attempt's step is closed", async () => {
    const first = registerTool("first_tool", () => "first");
    const second = registerTool("second_tool", () => "second");
    const overloaded = new m.llm.LLMError("Overloaded", "overloaded", { retryable: true, retryAfterMs: 10 });
    script(
      (_c, emit) => {
        emit({ type: "text", text: "trying" });
        emit({ type: "tool_use", id: "x", name: "first_tool", input: {} });
        throw overloaded;
      },
      tool("y", "second_tool"),
      text("ok"),
    );
    const result = await run("go");
    expect(result).toEqual({ reason: "completed" });
    expect(first).toHaveLength(0);
    expect(second).toHaveLength(1);
    const steps = lastAssistant().executionSteps as Array<{ toolName: string; status: string }>;
    expect(steps.map((s) => [s.toolName, s.status])).toEqual([
      ["first_tool", "error"],
      ["second_tool", "completed"],
    ]);
    // The retried turn's message shows the second attempt only.
    expect(messages()[1]!.toolCalls?.map((c) => c.id)).toEqual(["y"]);
    expect(contentText(messages()[1]!.content)).toBe("");
  });

  it("while a rate-limited call waits, the status says so with the retry's number; once it goes through, it is thinking again", async () => {
    const rateLimited = () => new m.llm.LLMError("429 slow down", "rate_limit", { retryable: true, retryAfterMs: 10, statusCode: 429 });
    const seen: string[] = [];
    const note = (s: { agentStatus: string; rateLimitRetry: { retry: number } | null }) => {
      const now = s.rateLimitRetry ? `${s.agentStatus} ${s.rateLimitRetry.retry}` : s.agentStatus;
      if (seen.at(-1) !== now) seen.push(now);
    };
    note(m.chat.useChatStore.getState());
    const stop = m.chat.useChatStore.subscribe(note);
    try {
      script(fails(rateLimited()), fails(rateLimited()), (_c, emit) => {
        note(m.chat.useChatStore.getState());
        (emit as (e: unknown) => void)({ type: "text", text: "made it" });
        (emit as (e: unknown) => void)({ type: "done", stopReason: "end_turn" });
      });
      expect(await run("hi")).toEqual({ reason: "completed" });
    } finally {
      stop();
    }
    expect(seen).toEqual(["idle", "thinking", "rate-limited 1", "rate-limited 2", "thinking", "streaming", "idle"]);
    expect(contentText(lastAssistant().content)).toBe("made it");
  });

  it("ends with the error appended, the error status and the error notice", async () => {
    script(fails(new m.llm.LLMError("Invalid API key", "authentication", { statusCode: 401 })));
    const result = await run("hi");
    expect(result).toEqual({ reason: "error", error: "Invalid API key" });
    // What happened and what to do, with the service's own words below.
    expect(contentText(lastAssistant().content)).toBe(
      "\n\n**Error:** The model service refused the API key (HTTP 401). Check the key of this service in Settings → AI Services.\n\nThe service said: `Invalid API key`",
    );
    expect(conv().status).toBe("error");
    expect(notices).toEqual([`error:${conv().title}`]);
    await vi.waitFor(() => expect(checkpointText()).toBe(""), SETTLE);
  });

  it("shows the vision hint for a 400 on a conversation with an image", async () => {
    script(fails(new m.llm.LLMError("image not supported", "invalid_request", { statusCode: 400 })));
    await run("what is this?", { images: [{ data: "iVBORw0KGgo=", mediaType: "image/png" }] });
    expect(contentText(lastAssistant().content)).toContain("当前模型可能不支持图片/视觉输入");
    const user = messages()[0]!;
    expect(Array.isArray(user.content) && user.content[0]?.type).toBe("image");
  });

  it("recovers once from a context that is too long, and ends on a second refusal", async () => {
    const tooLong = () => new m.llm.LLMError("prompt is too long", "context_too_long", { statusCode: 400 });
    script(fails(tooLong()), text("recovered"));
    expect(await run("first")).toEqual({ reason: "completed" });
    expect(contentText(lastAssistant().content)).toBe("\n*上下文过长，正在优化上下文...*recovered");

    script(fails(tooLong()), fails(tooLong()));
    const result = await run("second");
    expect(result).toEqual({ reason: "error", error: "prompt is too long" });
    expect(contentText(lastAssistant().content)).toContain(
      "**Error:** The conversation is too long for this model. Start a new conversation or choose a model with a larger context.\n\nThe service said: `prompt is too long`",
    );
  });
});

describe("stops and the watchdog", () => {
  it("a stop while the model streams ends aborted and idle, with the checkpoint removed", async () => {
    script(hangs("half an answer"));
    const running = run("tell me");
    await vi.waitFor(() => expect(contentText(lastAssistant().content)).toContain("half an answer"), SETTLE);
    m.chat.useChatStore.getState().cancelStreaming(conversationId);
    expect(await running).toEqual({ reason: "aborted" });
    expect(conv().status).toBe("idle");
    expect(contentText(lastAssistant().content)).toContain("half an answer");
    await vi.waitFor(() => expect(checkpointText()).toBe(""), SETTLE);
  });

  it("a stop during a tool batch gives the running call an error result and ends aborted", async () => {
    let started = false;
    m.registry.toolRegistry.register({
      name: "slow",
      description: "slow",
      inputSchema: { type: "object", properties: {} },
      execute: () => {
        started = true;
        return new Promise<string>(() => {});
      },
    });
    script(tool("s", "slow"));
    const running = run("do the slow thing");
    await vi.waitFor(() => expect(started).toBe(true), SETTLE);
    m.chat.useChatStore.getState().cancelStreaming(conversationId);
    expect(await running).toEqual({ reason: "aborted" });
    const call = lastAssistant().toolCalls?.[0];
    expect(call?.isExecuting).toBe(false);
    expect(call?.result).toBeTruthy();
    expect(conv().status).toBe("idle");
    expect(calls()).toHaveLength(1);
  });

  it("a stop while a retry waits keeps the text the cut attempt had streamed, with the stop mark", async () => {
    script((_c, emit) => {
      emit({ type: "text", text: "The orchard has" });
      throw new m.llm.LLMError("Stream ended before the answer was complete", "network_error", { retryable: true, retryAfterMs: 60_000 });
    });
    const running = run("tell me");
    // The first attempt failed; the retry waits its minute.
    await vi.waitFor(() => expect(calls()).toHaveLength(1), SETTLE);
    await vi.waitFor(() => expect(contentText(lastAssistant().content)).toBe("The orchard has"), SETTLE);
    m.chat.useChatStore.getState().cancelStreaming(conversationId);
    expect(await running).toEqual({ reason: "aborted" });
    expect(contentText(lastAssistant().content)).toBe("The orchard has\n\n*[已停止]*");
    expect(calls()).toHaveLength(1);
  });

  it("a stop ends the commands the run's tools started", async () => {
    // The host's side: a command runs until a cancel names its id.
    const running = new Map<string, (output: unknown) => void>();
    const cancelled: string[] = [];
    bridge.scripted.set("run_shell_command", (args) => new Promise((resolve) => running.set(String(args.cancelId), resolve)));
    bridge.scripted.set("cancel_shell_command", (args) => {
      const id = String(args.cancelId);
      cancelled.push(id);
      running.get(id)?.({ stdout: "", stderr: "", code: -1 });
      return running.delete(id);
    });
    const { runShellCommand } = await import("../platform/shellCommand");
    const { runSignalOf } = await import("../permissions/agentRuns");
    m.registry.toolRegistry.register({
      name: "long_command",
      description: "runs a long command",
      inputSchema: { type: "object", properties: {} },
      execute: async (_input, context) => {
        const output = await runShellCommand({ command: "sleep 300" }, { signal: runSignalOf(context.loopId) });
        return `exit ${output.code}`;
      },
    });
    script(tool("c", "long_command"));
    const result = run("run it");
    await vi.waitFor(() => expect(running.size).toBe(1), SETTLE);
    const [id] = [...running.keys()];
    m.chat.useChatStore.getState().cancelStreaming(conversationId);
    expect(await result).toEqual({ reason: "aborted" });
    expect(cancelled).toEqual([id]);
    expect(running.size).toBe(0);
  });

  it("the watchdog aborts a turn that runs too long: timeout text, error status, no checkpoint left", async () => {
    m.loop.setTurnTimeoutMs(100);
    script(hangs());
    const result = await run("slow model");
    expect(result).toEqual({ reason: "error", error: "Turn watchdog deadline exceeded (30min)" });
    expect(lastAssistant().content).toBe(
      "**网络/模型超时**：Turn watchdog deadline exceeded (30min)\n请重试，或更换更快的模型 / 调高 TURN_TIMEOUT_MS。",
    );
    expect(conv().status).toBe("error");
    await vi.waitFor(() => expect(checkpointText()).toBe(""), SETTLE);
  });

  it("the watchdog firing during a tool batch ends the run the same way", async () => {
    m.loop.setTurnTimeoutMs(100);
    m.registry.toolRegistry.register({
      name: "stuck",
      description: "stuck",
      inputSchema: { type: "object", properties: {} },
      execute: () => new Promise<string>(() => {}),
    });
    script(tool("k", "stuck"));
    const result = await run("go");
    expect(result.reason).toBe("error");
    expect(conv().status).toBe("error");
    expect(lastAssistant().content).toMatch(/^\*\*网络\/模型超时\*\*/);
  });
});

describe("routes", () => {
  it("a skill whose required tools are missing stops before the model with their names", async () => {
    const { provideToolServices } = await import("../tools/services");
    provideToolServices({
      skillLoader: {
        getSkill: (name) => (name === "deploy" ? { name: "deploy", description: "ship it", content: "Deploy.", requiredTools: ["k8s__apply", "read_file"] } : undefined),
        listSupportingFiles: () => [],
        getAvailableSkills: () => [{ name: "deploy", description: "ship it", content: "Deploy." }],
      },
    });
    const result = await run("/deploy now");
    expect(result.reason).toBe("error");
    expect(result.error).toMatch(/^Missing required tools: k8s__apply/);
    expect(lastAssistant().content).toMatch(/^这个技能需要一些工具但当前不可用哦：k8s__apply/);
    expect(conv().status).toBe("idle");
    expect(calls()).toHaveLength(0);
  });

  it("a delegate route runs the agent without turns and keeps its answer", async () => {
    const tasks: string[] = [];
    m.services.provideAgentServices({
      agentLoader: {
        getAgent: (name) => (name === "writer" ? { name: "writer", description: "writes" } : undefined),
        getAvailableAgents: () => [{ name: "tarnix" }, { name: "writer", description: "writes" }],
      },
      runSubagent: async ({ task, onProgress }) => {
        tasks.push(task);
        onProgress?.({ type: "tool-start", toolName: "read_file", toolInput: { path: "/a" } });
        onProgress?.({ type: "tool-end", toolName: "read_file", result: "text" });
        return "Here is your summary.";
      },
    });
    const result = await run("@writer summarise this");
    expect(result).toEqual({ reason: "completed" });
    expect(tasks).toEqual(["summarise this"]);
    expect(lastAssistant().content).toBe("Here is your summary.");
    expect(messages()[0]!.delegateAgent?.name).toBe("writer");
    expect(calls()).toHaveLength(0);
    expect(conv().status).toBe("completed");
  });
});

describe("the question", () => {
  /** Holds the personality file's look-up (one of the prompt's reads) until `release` is called. */
  function holdPersonalityRead() {
    let release = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    let asked = false;
    bridge.scripted.set("plugin:fs|exists", async (args) => {
      if (String(args.path).endsWith("/SOUL.md")) {
        asked = true;
        await held;
      }
      bridge.host ??= m.memory.createMemoryHost();
      return bridge.host.invoke("plugin:fs|exists", args);
    });
    return { release, asked: () => asked };
  }

  it.each([
    ["a plain question", "  check the thing  ", "check the thing"],
    ["a slash that names no skill", "/nothing here", "/nothing here"],
    ["an at sign that names no agent", "@nobody look", "@nobody look"],
  ])("%s is in the conversation while the prompt is still being read", async (_case, input, shown) => {
    const read = holdPersonalityRead();
    script(text("Answered."));
    const done = run(input);
    await vi.waitFor(() => expect(read.asked()).toBe(true), SETTLE);
    expect(messages().map((x) => [x.role, x.content])).toEqual([["user", shown]]);
    expect(calls()).toHaveLength(0);
    read.release();
    expect(await done).toEqual({ reason: "completed" });
    expect(messages().map((x) => [x.role, contentText(x.content)])).toEqual([
      ["user", shown],
      ["assistant", "Answered."],
    ]);
    expect(calls()[0]!.messages.map((x) => [x.role, contentText(x.content)])).toEqual([["user", shown]]);
  });

  it("a plain question shows while the workspace's skills are still being discovered; a slash question waits for them", async () => {
    const { provideToolServices } = await import("../tools/services");
    let discovered = () => {};
    const discovery = new Promise<void>((resolve) => (discovered = resolve));
    let asked = 0;
    // A skill loader whose discovery for the workspace ends when `done` does; each ask is counted.
    const discoveringUntil = (done: Promise<void>) =>
      provideToolServices({
        skillLoader: {
          getSkill: () => undefined,
          listSupportingFiles: () => [],
          getAvailableSkills: () => [],
          discoveredFor: () => {
            asked++;
            return done;
          },
        },
      });
    discoveringUntil(discovery);
    script(text("First."));
    const plain = run("what is new");
    await vi.waitFor(() => expect(asked).toBe(1), SETTLE);
    expect(messages().map((x) => x.content)).toEqual(["what is new"]);
    discovered();
    expect(await plain).toEqual({ reason: "completed" });

    let late = () => {};
    const slow = new Promise<void>((resolve) => (late = resolve));
    discoveringUntil(slow);
    script(text("Second."));
    const slash = run("/report now");
    await vi.waitFor(() => expect(asked).toBe(2), SETTLE);
    expect(messages().map((x) => x.content)).toEqual(["what is new", "First."]);
    late();
    expect(await slash).toEqual({ reason: "completed" });
    expect(messages().map((x) => x.content)).toEqual(["what is new", "First.", "/report now", "Second."]);
  });

  it.each([
    [2, false],
    [3, true],
  ])("after %i earlier questions the personality bootstrap is in the prompt: %s", async (earlier, bootstrap) => {
    for (let i = 0; i < earlier; i++) {
      m.chat.useChatStore.getState().addMessage(conversationId, { id: `q${i}`, role: "user", content: `question ${i}`, timestamp: i });
      m.chat.useChatStore.getState().addMessage(conversationId, { id: `a${i}`, role: "assistant", content: `answer ${i}`, timestamp: i });
    }
    script(text("Answered."));
    expect(await run("one more")).toEqual({ reason: "completed" });
    expect(calls()[0]!.options.systemPrompt?.includes("一次性引导")).toBe(bootstrap);
    expect(m.settings.useSettingsStore.getState().soulInitialized).toBe(bootstrap);
  });
});
