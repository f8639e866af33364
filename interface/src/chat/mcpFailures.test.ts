// A failure that an MCP server reports, followed from its answer to what the
// model and the user see: a server of the protocol library running in the
// page, the real connection manager, tool batch, trace, conversation store,
// request builders of both model formats and file cards.

import { beforeEach, describe, expect, it, vi } from "vitest";
import { ErrorCode } from "@modelcontextprotocol/sdk/types.js";
import type { FakeMcpHost } from "../mcp/fakeMcpHost";
import type { MemoryHost } from "../platform/memoryHost";
import type { Message } from "./store/types";

// The MCP process commands and their events go to the in-page servers; every other command to the in-memory files.
const bridge = vi.hoisted(() => ({ files: null as MemoryHost | null, mcp: null as FakeMcpHost | null }));
vi.mock("../platform/bridge", async () => {
  const { createMemoryHost } = await import("../platform/memoryHost");
  bridge.files = createMemoryHost();
  return {
    invoke: (cmd: string, args?: Record<string, unknown>) =>
      cmd.startsWith("mcp_") ? bridge.mcp!.invoke(cmd, args) : bridge.files!.invoke(cmd, args),
    listen: (event: string, handler: never) => bridge.mcp!.listen(event, handler),
  };
});

type Modules = {
  chat: typeof import("./store/chatStore");
  exec: typeof import("../execution");
  batch: typeof import("../tools/batch");
  services: typeof import("../tools/services");
  manager: typeof import("../mcp/manager");
  anthropic: typeof import("../llm/anthropic");
  openai: typeof import("../llm/openaiCompatible");
  steps: typeof import("./toolSteps");
};
let m: Modules;

const importModules = async (): Promise<Modules> => ({
  chat: await import("./store/chatStore"),
  exec: await import("../execution"),
  batch: await import("../tools/batch"),
  services: await import("../tools/services"),
  manager: await import("../mcp/manager"),
  anthropic: await import("../llm/anthropic"),
  openai: await import("../llm/openaiCompatible"),
  steps: await import("./toolSteps"),
});

// The first import of these modules transforms them, which on a loaded
// machine takes longer than a hook may: done once while the file is collected,
// the hooks' imports only evaluate them again.
await (await Promise.all([importModules(), import("../mcp/fakeMcpHost")]))[0].chat.whenIndexMerged();

beforeEach(async () => {
  vi.resetModules();
  for (const level of ["log", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  const { createFakeMcpHost } = await import("../mcp/fakeMcpHost");
  bridge.mcp = createFakeMcpHost();
  m = await importModules();
  await m.chat.whenIndexMerged();
});

/** Runs the calls as one batch of a run, with a trace step each; answers the conversation's messages and the steps. */
async function runBatch(calls: Array<{ name: string; input: Record<string, unknown> }>) {
  const store = m.chat.useChatStore.getState();
  const conversationId = store.createConversation("/work");
  const loopId = `loop-${conversationId}`;
  const messageId = `msg-${conversationId}`;
  store.addMessage(conversationId, { id: `u-${loopId}`, role: "user", content: "write the reports", timestamp: Date.now(), loopId });
  store.addMessage(conversationId, { id: messageId, role: "assistant", content: "", timestamp: Date.now(), isStreaming: true, toolCalls: [], loopId });
  const execution = m.exec.useExecutionStore.getState().createExecution(conversationId, loopId);
  const router = new m.exec.ExecutionEventRouter({
    executionStore: m.exec.useExecutionStore,
    appendToolCallContext: (loop, record) => m.chat.useChatStore.getState().appendToolCallContext(conversationId, loop, record),
  });
  const toolCallToStepId = new Map<string, string>();
  const collected = calls.map((call, i) => {
    const stepId = router.createStepForToolUse(loopId, { toolName: call.name, toolInput: call.input });
    if (stepId) toolCallToStepId.set(`call-${i}`, stepId);
    return { id: `call-${i}`, ...call };
  });
  await m.batch.executeToolBatch({
    collectedToolCalls: collected,
    toolCallToStepId,
    conversationId,
    assistantMsgId: messageId,
    loopId,
    abortController: new AbortController(),
    eventRouter: router,
    executionId: execution.id,
    toolContext: { conversationId, loopId, workspacePath: "/work" },
    continueLoop: true,
  });
  const messages: Message[] = m.chat.useChatStore.getState().conversations[conversationId]!.messages;
  const trace = m.exec.useExecutionStore.getState().executions[execution.id]!;
  const stepStatus = collected.map((call) => trace.steps.find((s) => s.id === toolCallToStepId.get(call.id))?.status);
  return { messages, stepStatus };
}

describe("a call the MCP server answers as failed", () => {
  it.each([
    {
      case: "a result with the error flag (an unknown tool, as the protocol library's servers answer it)",
      answer: () => ({ content: [{ type: "text", text: "MCP error -32602: Tool save not found" }], isError: true }),
      text: "Error: Tool call failed: MCP error -32602: Tool save not found",
    },
    {
      case: "a result with the error flag and the server's own words over two items",
      answer: () => ({ content: [{ type: "text", text: "Access denied:" }, { type: "text", text: "/work/out/report.md is outside" }], isError: true }),
      text: "Error: Tool call failed: Access denied:\n/work/out/report.md is outside",
    },
    {
      case: "a protocol error",
      answer: () => {
        throw Object.assign(new Error("Tool save not found"), { code: ErrorCode.InvalidParams });
      },
      text: "Error: Tool call failed: MCP error -32602: Tool save not found",
    },
  ])("$case is an error for the model, the trace and the file cards", async ({ answer, text }) => {
    bridge.mcp!.programs.set("fake-server", {
      tools: [
        { name: "save", call: answer },
        { name: "write", call: () => ({ content: [{ type: "text", text: "Wrote /work/out/done.md" }] }) },
      ],
    });
    const manager = new m.manager.McpManager();
    await manager.connectServer({ name: "files", command: "fake-server" });
    m.services.provideToolServices({ mcpManager: manager });

    const { messages, stepStatus } = await runBatch([
      { name: "files__save", input: { path: "/work/out/report.md" } },
      { name: "files__write", input: { path: "/work/out/done.md" } },
    ]);
    const calls = messages.at(-1)!.toolCalls!;
    expect(calls.map((c) => [c.result, c.isError === true])).toEqual([
      [text, true],
      ["Wrote /work/out/done.md", false],
    ]);
    expect(stepStatus).toEqual(["error", "completed"]);

    // Anthropic's form marks the failure beside its text; the other has only the text to say it.
    const anthropic = m.anthropic.buildAnthropicRequest(messages, { model: "m", apiKey: "k" }) as {
      messages: Array<{ role: string; content: unknown }>;
    };
    const results = (anthropic.messages.at(-1)!.content as Array<Record<string, unknown>>).map((b) => [b.content, b.is_error]);
    expect(results).toEqual([
      [text, true],
      ["Wrote /work/out/done.md", undefined],
    ]);
    const openai = m.openai.buildOpenAIRequest(messages, { model: "m", apiKey: "k", baseUrl: "https://api.example.com/v1" }).body as {
      messages: Array<{ role: string; content: unknown }>;
    };
    expect(openai.messages.filter((x) => x.role === "tool").map((x) => x.content)).toEqual([text, "Wrote /work/out/done.md"]);

    // Only the call that did its work names a file.
    expect(m.steps.extractDeliverables(calls, { mode: "deliverables" }).map((d) => d.path)).toEqual(["/work/out/done.md"]);
    await manager.disconnectAll();
  });
});
