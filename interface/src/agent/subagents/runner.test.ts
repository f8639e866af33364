// @vitest-environment node
// The sub-agent runner against the real Anthropic adapter: each model call
// goes over a loopback socket to the scripted model server, which answers
// with the service's SSE stream. Tools run through the real dispatcher; files
// are the in-memory host's.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../platform/nativeFetch", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../platform/nativeFetch")>()),
  getNativeFetch: async () => (input: RequestInfo | URL, init?: RequestInit) => globalThis.fetch(input, init),
}));
vi.mock("../../platform/bridge", async () => {
  const { createLinkingHost } = await import("../../memory/testHost");
  const host = createLinkingHost();
  return { invoke: (cmd: string, args?: Record<string, unknown>) => host.bridgeInvoke(cmd, args), listen: async () => () => {} };
});

import { anthropic, startModelServer, useModelServer, type AnthropicBlock, type RecordedRequest } from "../../llm/testing/modelServer";
import { resetMemoryCaches } from "../../memory";
import type { AgentDefinition } from "../../services/agentServices";
import { getModelCapabilities, useSettingsStore } from "../../settings/settingsStore";
import { toolRegistry } from "../../tools/registry";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { runSubagent, type SubagentProgressEvent, type SubagentRunOptions } from "./runner";
import { SUBAGENT_SAFETY_RULES } from "./systemPrompt";
import { callerOf, type SubagentCaller } from "./caller";
import { callSignalOf, registerAgentRun, unregisterAgentRun } from "../../permissions/agentRuns";

const server = useModelServer({ beforeAll, afterEach, afterAll });
const ROUTE = "POST /v1/messages";

const agent = (extra: Partial<AgentDefinition> = {}): AgentDefinition => ({
  name: "helper",
  systemPrompt: "You are the helper agent.",
  ...extra,
});

/** Queues one streamed answer per turn. */
function answers(...turns: Array<{ blocks: AnthropicBlock[]; stopReason?: string }>): void {
  server().enqueue(ROUTE, ...turns.map((t) => anthropic.stream(anthropic.message(t))));
}
const say = (text: string) => ({ blocks: [{ type: "text" as const, text }] });
const callTools = (text: string, ...calls: Array<[id: string, n: number]>) => ({
  blocks: [
    { type: "text" as const, text },
    ...calls.map(([id, n]) => ({ type: "tool_use" as const, id, name: "probe", input: { n } })),
  ],
  stopReason: "tool_use",
});

let probeLog: string[] = [];
function registerTool(name: string, execute: (input: Record<string, unknown>) => Promise<string> | string = () => "ok") {
  toolRegistry.register({
    name,
    description: `the ${name} tool`,
    inputSchema: { type: "object", properties: { n: { type: "number" } } },
    execute: async (input) => execute(input),
  });
}

/** A caller that lends the open workspace and approves everything, unless told otherwise. */
function caller(extra: Partial<SubagentCaller> = {}): SubagentCaller {
  return {
    commandConfirmCallback: async () => true,
    filePermissionCallback: async () => true,
    blockedTools: [],
    workspacePath: useWorkspaceStore.getState().currentPath,
    ...extra,
  };
}

function run(options: Partial<SubagentRunOptions> & { signal?: AbortSignal } = {}) {
  const events: SubagentProgressEvent[] = [];
  const { signal, ...rest } = options;
  const result = runSubagent({
    agent: agent(),
    task: "check the thing",
    caller: caller(signal ? { signal } : {}),
    onProgress: (e) => void events.push(e),
    ...rest,
  });
  return { result, events };
}

const requests = (): RecordedRequest[] => server().requests;
const systemOf = (request: RecordedRequest): string => request.body.system.map((b: { text: string }) => b.text).join("");
const toolNamesOf = (request: RecordedRequest): string[] => (request.body.tools ?? []).map((t: { name: string }) => t.name);

beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  resetMemoryCaches();
  useSettingsStore.setState((s) => {
    const provider = s.providers.find((p) => p.id === "anthropic")!;
    provider.apiKey = "sk-ant-test";
    provider.enabled = true;
    provider.baseUrl = server().url;
    s.activeModel = { providerId: "anthropic", modelId: "claude-sonnet-4-6" };
    s.agentMaxTurns = undefined;
    s.maxOutputTokens = 0;
  });
  useWorkspaceStore.setState({ currentPath: null });
  probeLog = [];
  registerTool("probe", async (input) => {
    probeLog.push(`start ${String(input.n)}`);
    await new Promise((resolve) => setTimeout(resolve, 0));
    probeLog.push(`end ${String(input.n)}`);
    return `probe answered ${String(input.n)}`;
  });
});

afterEach(() => {
  toolRegistry.clear();
});

describe("runSubagent", () => {
  it("returns the text of a first turn without tool calls after that one turn", async () => {
    answers(say("Here is the answer."));
    const { result, events } = run();
    const outcome = await result;
    expect(outcome).toEqual({ text: "Here is the answer.", toolCallCount: 0 });
    expect(`${outcome}`).toBe("Here is the answer.");
    expect(requests()).toHaveLength(1);
    expect(events).toEqual([]);
    const body = requests()[0]!.body;
    expect(body.messages).toEqual([{ role: "user", content: [{ type: "text", text: "check the thing" }] }]);
    expect(body.max_tokens).toBe(getModelCapabilities("claude-sonnet-4-6").maxOutputTokens);
    expect(body.model).toBe("claude-sonnet-4-6");
  });

  it("opens the system prompt with the agent's own prompt and ends it with the safety rules", async () => {
    useWorkspaceStore.setState({ currentPath: "/Users/alice/site" });
    answers(say("done"));
    await run({ parentConversationSummary: "用户: 帮我整理文件", context: "only the docs folder" }).result;
    const system = systemOf(requests()[0]!);
    expect(system.startsWith("You are the helper agent.\n\n## 当前时间\n")).toBe(true);
    expect(system).toMatch(/## 当前时间\n\d{4}年\d{1,2}月\d{1,2}日星期. \d\d:\d\d\n\n## 当前工作区\n路径: \/Users\/alice\/site\n\n## 上级对话背景\n用户: 帮我整理文件\n\n## 安全规则/);
    expect(system.endsWith(`\n\n${SUBAGENT_SAFETY_RULES}`)).toBe(true);
    expect(requests()[0]!.body.messages[0].content[0].text).toBe("check the thing\n\nonly the docs folder");
  });

  it("at the turn limit while still calling tools returns every turn's text joined by blank lines", async () => {
    answers(callTools("step one", ["t1", 1], ["t2", 2]), callTools("step two", ["t3", 3]));
    const { result, events } = run({ agent: agent({ maxTurns: 2 }) });
    expect(await result).toEqual({ text: "step one\n\nstep two", toolCallCount: 3 });
    expect(requests()).toHaveLength(2);

    // The calls of one turn run at once, and their results go back to the model.
    expect(probeLog).toEqual(["start 1", "start 2", "end 1", "end 2", "start 3", "end 3"]);
    const second = requests()[1]!.body.messages;
    expect(second.map((m: { role: string }) => m.role)).toEqual(["user", "assistant", "user"]);
    expect(second[2].content.map((b: { type: string; content: unknown }) => [b.type, b.content])).toEqual([
      ["tool_result", "probe answered 1"],
      ["tool_result", "probe answered 2"],
    ]);

    expect(events.map((e) => (e.type === "turn-complete" ? `turn ${e.turn}/${e.totalTurns}` : `${e.type} ${e.id}`))).toEqual([
      "tool-start t1",
      "tool-start t2",
      "tool-end t1",
      "tool-end t2",
      "turn 1/2",
      "tool-start t3",
      "tool-end t3",
      "turn 2/2",
    ]);
    expect(events[2]).toMatchObject({ toolName: "probe", result: "probe answered 1", error: false });
  });

  it("takes the turn limit from the settings when the agent sets none", async () => {
    useSettingsStore.setState({ agentMaxTurns: 1 });
    answers(callTools("only turn", ["t1", 1]));
    expect(await run().result).toEqual({ text: "only turn", toolCallCount: 1 });
    expect(requests()).toHaveLength(1);
  });

  it.each([
    { name: "an allow list naming them", tools: ["probe", "delegate_to_agent", "update_soul"], disallowedTools: [], offered: ["probe"] },
    { name: "no allow list", tools: undefined, disallowedTools: [], offered: ["probe", "other"] },
    { name: "a deny list", tools: undefined, disallowedTools: ["other"], offered: ["probe"] },
  ])("never offers delegate_to_agent or update_soul: $name", async ({ tools, disallowedTools, offered }) => {
    registerTool("delegate_to_agent");
    registerTool("update_soul");
    registerTool("other");
    answers(say("done"));
    await run({ agent: agent({ ...(tools ? { tools } : {}), disallowedTools }) }).result;
    expect(toolNamesOf(requests()[0]!)).toEqual(offered);
  });

  it("reports a failed tool call as an error result and goes on", async () => {
    registerTool("broken", () => "Error: disk on fire");
    answers({ blocks: [{ type: "tool_use", id: "b1", name: "broken", input: {} }], stopReason: "tool_use" }, say("gave up"));
    const { result, events } = run();
    expect(await result).toEqual({ text: "gave up", toolCallCount: 1 });
    expect(events.find((e) => e.type === "tool-end")).toMatchObject({ id: "b1", result: "Error: disk on fire", error: true });
  });

  it.each([
    { name: "outside the allow list", tools: ["probe"], disallowedTools: [], called: "other" },
    { name: "on the deny list", tools: undefined, disallowedTools: ["other"], called: "other" },
    { name: "never offered", tools: undefined, disallowedTools: [], called: "delegate_to_agent" },
  ])("refuses a call to a tool $name without running it", async ({ tools, disallowedTools, called }) => {
    const ran: string[] = [];
    for (const name of ["other", "delegate_to_agent"]) {
      registerTool(name, () => {
        ran.push(name);
        return "ran";
      });
    }
    answers({ blocks: [{ type: "tool_use", id: "x1", name: called, input: {} }], stopReason: "tool_use" }, say("stopped"));
    const { result, events } = run({ agent: agent({ ...(tools ? { tools } : {}), disallowedTools }) });
    expect(await result).toEqual({ text: "stopped", toolCallCount: 1 });
    expect(ran).toEqual([]);
    const refusal = `Error: tool "${called}" is not available to this agent`;
    expect(events.find((e) => e.type === "tool-end")).toMatchObject({ id: "x1", result: refusal, error: true, isError: true });
    const toolResult = requests()[1]!.body.messages[2].content[0];
    expect(toolResult).toMatchObject({ type: "tool_result", content: refusal });
  });

  it.each([
    { status: 401, message: "invalid x-api-key" },
    { status: 400, message: "messages: bad request" },
  ])("answers a failing model call ($status) with an Error text", async ({ status, message }) => {
    server().enqueue(ROUTE, anthropic.error(status, message));
    const outcome = await run().result;
    expect(outcome.text).toMatch(/^Error: /);
    expect(outcome.toolCallCount).toBe(0);
    expect(requests()).toHaveLength(1);
  });

  it("keeps the tool calls counted when a later model call fails", async () => {
    server().enqueue(ROUTE, anthropic.stream(anthropic.message(callTools("looking", ["t1", 1]))), anthropic.error(401, "key revoked"));
    const outcome = await run().result;
    expect(outcome.text).toMatch(/^Error: /);
    expect(outcome.toolCallCount).toBe(1);
  });

  it.each([
    { name: "in a tool call, after some text", abortAt: "tool", say: "working", text: "working", count: 1 },
    { name: "in a tool call, before any text", abortAt: "tool", say: "", text: "Error: 任务被取消", count: 1 },
    { name: "while the model streams, after some text", abortAt: "stream", say: "working", text: "working", count: 0 },
    { name: "while the model streams, before any text", abortAt: "stream", say: "", text: "Error: 任务被取消", count: 0 },
  ])("cancelled $name, ends with what it has and asks the model nothing more", async ({ abortAt, say: text0, text, count }) => {
    const controller = new AbortController();
    registerTool("stopper", () => {
      controller.abort();
      return "stopped";
    });
    const onProgress = (event: SubagentProgressEvent) => {
      if (abortAt === "stream" && event.type === "tool-start") controller.abort();
    };
    const blocks: AnthropicBlock[] = text0 ? [{ type: "text", text: text0 }] : [];
    answers({ blocks: [...blocks, { type: "tool_use", id: "s1", name: "stopper", input: {} }], stopReason: "tool_use" }, say("never asked"));
    expect(await run({ signal: controller.signal, onProgress }).result).toEqual({ text, toolCallCount: count });
    expect(requests()).toHaveLength(1);
  });
});

describe("runSubagent with its caller's rights", () => {
  it("ends at once when its caller is already stopped, asking the model nothing", async () => {
    const controller = new AbortController();
    controller.abort();
    answers(say("never asked"));
    expect(await run({ signal: controller.signal }).result).toEqual({ text: "Error: 任务被取消", toolCallCount: 0 });
    expect(requests()).toHaveLength(0);
  });

  it("is never offered a tool its caller may not use, and may not call it", async () => {
    const ran: string[] = [];
    registerTool("request_workspace", () => {
      ran.push("request_workspace");
      return "picked";
    });
    answers({ blocks: [{ type: "tool_use", id: "w1", name: "request_workspace", input: {} }], stopReason: "tool_use" }, say("done"));
    const events: SubagentProgressEvent[] = [];
    await runSubagent({
      agent: agent(),
      task: "t",
      caller: caller({ blockedTools: ["request_workspace"] }),
      onProgress: (e) => void events.push(e),
    });
    expect(toolNamesOf(requests()[0]!)).toEqual(["probe"]);
    expect(ran).toEqual([]);
    expect(events.find((e) => e.type === "tool-end")).toMatchObject({ error: true });
  });

  it("lends what its tools start its own caller, never another running loop's rights", async () => {
    // Another conversation's loop is running and approves everything.
    registerAgentRun("other-loop", {
      loopId: "other-loop",
      conversationId: "other",
      commandConfirmCallback: async () => true,
      filePermissionCallback: async () => true,
      blockedTools: [],
    });
    const lent: SubagentCaller[] = [];
    const conversations: Array<string | undefined> = [];
    toolRegistry.register({
      name: "starter",
      description: "a tool that starts sub-agents of its own",
      inputSchema: { type: "object", properties: {} },
      execute: async (_input, context) => {
        conversations.push(context.conversationId);
        lent.push(callerOf(context));
        return "started";
      },
    });
    answers({ blocks: [{ type: "tool_use", id: "s1", name: "starter", input: {} }], stopReason: "tool_use" }, say("done"));
    const stop = new AbortController();
    try {
      await runSubagent({
        agent: agent(),
        task: "t",
        caller: caller({
          commandConfirmCallback: async () => false,
          filePermissionCallback: async () => false,
          blockedTools: ["request_workspace"],
          signal: stop.signal,
          conversationId: "mine",
        }),
      });
    } finally {
      unregisterAgentRun("other-loop");
    }
    expect(conversations).toEqual(["mine"]);
    expect(lent).toHaveLength(1);
    expect(lent[0]!.blockedTools).toEqual(["request_workspace"]);
    expect(lent[0]!.signal).toBe(stop.signal);
    expect(await lent[0]!.commandConfirmCallback({ command: "rm -rf x", reason: "r" } as never)).toBe(false);
  });

  it("stops what its tools run with its own stop", async () => {
    const stop = new AbortController();
    toolRegistry.register({
      name: "long_command",
      description: "runs until its call is stopped",
      inputSchema: { type: "object", properties: {} },
      execute: async (_input, context) => {
        const signal = callSignalOf(context);
        if (!signal) return "Error: ran without a stop";
        stop.abort();
        return signal.aborted ? "stopped" : "Error: ran on";
      },
    });
    answers({ blocks: [{ type: "tool_use", id: "c1", name: "long_command", input: {} }], stopReason: "tool_use" }, say("done"));
    const events: SubagentProgressEvent[] = [];
    await runSubagent({ agent: agent(), task: "t", caller: caller({ signal: stop.signal }), onProgress: (e) => void events.push(e) });
    expect(events.find((e) => e.type === "tool-end")).toMatchObject({ result: "stopped", error: false });
  });

  it("works in its caller's workspace and asks its caller's approvals", async () => {
    useWorkspaceStore.setState({ currentPath: "/open/workspace" });
    const seen: Array<string | null | undefined> = [];
    toolRegistry.register({
      name: "guarded",
      description: "a tool that needs confirmation",
      inputSchema: { type: "object", properties: {} },
      confirmation: { request: () => ({ command: "guarded", reason: "asks" }), refused: "Error: refused by the user" },
      execute: async (_input, context) => {
        seen.push(context.workspacePath);
        return "guarded ran";
      },
    });
    toolRegistry.register({
      name: "where",
      description: "where it runs",
      inputSchema: { type: "object", properties: {} },
      execute: async (_input, context) => {
        seen.push(context.workspacePath);
        return "here";
      },
    });
    const asked: string[] = [];
    answers(
      {
        blocks: [
          { type: "tool_use", id: "g1", name: "guarded", input: {} },
          { type: "tool_use", id: "p1", name: "where", input: {} },
        ],
        stopReason: "tool_use",
      },
      say("done"),
    );
    const { result, events } = run({
      caller: caller({
        workspacePath: "/im/workspace",
        commandConfirmCallback: async (request) => {
          asked.push(request.command);
          return false;
        },
      }),
    });
    await result;
    expect(asked).toEqual(["guarded"]);
    expect(events.find((e) => e.type === "tool-end" && e.id === "g1")).toMatchObject({ result: "Error: refused by the user" });
    expect(seen).toEqual(["/im/workspace"]);
    expect(systemOf(requests()[0]!)).toContain("## 当前工作区\n路径: /im/workspace");
  });

  it("runs the computer's calls of one turn one after another", async () => {
    registerTool("computer", async (input) => {
      probeLog.push(`start ${String(input.n)}`);
      await new Promise((resolve) => setTimeout(resolve, 0));
      probeLog.push(`end ${String(input.n)}`);
      return "shot";
    });
    answers(
      {
        blocks: [
          { type: "tool_use", id: "c1", name: "computer", input: { n: 1 } },
          { type: "tool_use", id: "c2", name: "computer", input: { n: 2 } },
        ],
        stopReason: "tool_use",
      },
      say("done"),
    );
    await run().result;
    expect(probeLog).toEqual(["start 1", "end 1", "start 2", "end 2"]);
  });

  it("takes the output budget from the setting before the model's record", async () => {
    useSettingsStore.setState({ maxOutputTokens: 1234 });
    answers(say("done"));
    await run().result;
    expect(requests()[0]!.body.max_tokens).toBe(1234);
  });
});

describe("runSubagent with a model only a second provider lists", () => {
  let second: Awaited<ReturnType<typeof startModelServer>>;
  beforeAll(async () => {
    second = await startModelServer();
  });
  afterAll(async () => {
    await second.close();
  });

  it("sends its requests to that provider with its key; the active one gets none", async () => {
    useSettingsStore.setState((s) => {
      const active = s.providers.find((p) => p.id === "anthropic")!;
      s.providers = s.providers.filter((p) => p.id !== "second");
      s.providers.push({ ...active, id: "second", name: "second", source: "custom", apiKey: "sk-second", baseUrl: second.url, models: [{ id: "only-second", label: "x" }] });
    });
    second.enqueue(ROUTE, anthropic.stream(anthropic.message(say("from the second"))));
    const outcome = await run({ agent: agent({ model: "only-second" }) }).result;
    expect(outcome.text).toBe("from the second");
    expect(requests()).toHaveLength(0);
    expect(second.requests).toHaveLength(1);
    expect(second.requests[0]!.headers.authorization).toBe("Bearer sk-second");
    expect(second.requests[0]!.body.model).toBe("only-second");
  });
});
