import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ToolCallContextEntry } from "../chat/store/types";
import { initLocaleSetting } from "../i18n";
import { ExecutionEventRouter } from "./eventRouter";
import { useExecutionStore } from "./executionStore";

vi.mock("../platform/bridge", () => ({ invoke: async () => Promise.reject("no host in unit tests") }));

let records: Array<[string, ToolCallContextEntry]>;

function makeRouter(locale?: string): ExecutionEventRouter {
  const options = {
    executionStore: useExecutionStore,
    appendToolCallContext: (loopId: string, record: ToolCallContextEntry) => records.push([loopId, record]),
  };
  return locale === undefined ? new ExecutionEventRouter(options) : new ExecutionEventRouter(options, locale);
}

const trace = () => useExecutionStore.getState().getExecutionByLoopId("loop-1")!;
const stepOf = (id: string) => trace().steps.find((s) => s.id === id)!;

beforeEach(() => {
  records = [];
  useExecutionStore.setState({ executions: {}, loopIndex: {} });
  useExecutionStore.getState().createExecution("conv-1", "loop-1");
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(50_000);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("steps for tool calls", () => {
  it("gives null for a loop without an execution", () => {
    const router = makeRouter();
    expect(router.createStepForToolUse("loop-x", { toolName: "read_file", toolInput: {} })).toBeNull();
    expect(router.addChildStepToDelegate("loop-x", "p", { toolName: "read_file", toolInput: {} })).toBeNull();
    expect(router.getCurrentStepId("loop-x")).toBeNull();
  });

  it("builds a running step labelled in the interface's language by default, and the command block", () => {
    initLocaleSetting("en-US");
    const english = makeRouter().createStepForToolUse("loop-1", { toolName: "run_command", toolInput: { command: "ls" } })!;
    expect([stepOf(english).label, stepOf(english).detailBlocks.map((b) => b.label)]).toEqual(["Run ls", ["Script"]]);

    initLocaleSetting("zh-CN");
    const id = makeRouter().createStepForToolUse("loop-1", { toolName: "run_command", toolInput: { command: "ls" } })!;
    initLocaleSetting("system");
    expect(stepOf(id)).toEqual({
      id,
      executionId: trace().id,
      type: "command",
      label: "执行 ls",
      detail: "ls",
      status: "running",
      toolName: "run_command",
      toolInput: { command: "ls" },
      source: "agent",
      detailBlocks: [{ id: `${id}-script`, stepId: id, type: "script", label: "脚本", content: "ls", language: "bash", isExpanded: false }],
      startTime: 50_000,
    });
  });

  it("builds an MCP step with its server, source and JSON detail", () => {
    const input = { path: "/a/b.txt" };
    const id = makeRouter("en").createStepForToolUse("loop-1", { toolName: "files__read_file", toolInput: input })!;
    expect(stepOf(id)).toMatchObject({
      type: "file-read",
      label: "[files] read_file",
      detail: JSON.stringify(input),
      source: "mcp",
      mcpServer: "files",
      detailBlocks: [],
    });
  });

  it.each([
    ["use_skill", { skill_name: "pdf" }, {}, { type: "skill", source: "skill", skillName: "pdf" }],
    ["use_skill", { skill_name: "pdf" }, { source: "agent", skillName: "other" }, { source: "agent", skillName: "other" }],
    ["delegate_to_agent", { agent_name: "writer", task: "t" }, {}, { type: "delegate", agentName: "writer", label: "Delegate to writer" }],
    ["srv__tool", {}, { mcpServer: "Server One" }, { type: "mcp", mcpServer: "Server One" }],
    ["read_file", {}, { source: "bogus" }, { source: "agent" }],
  ])("%s %j with %j", (toolName, toolInput, given, expected) => {
    const id = makeRouter("en").createStepForToolUse("loop-1", { toolName, toolInput, ...given } as never)!;
    expect(stepOf(id)).toMatchObject(expected);
  });

  it("takes odd calls without failing", () => {
    const id = makeRouter("en").createStepForToolUse("loop-1", { toolName: 5, toolInput: "x" } as never)!;
    expect(stepOf(id)).toMatchObject({ type: "tool", toolName: "", toolInput: {}, label: "Call " });
  });

  it("points at the first running step", () => {
    const router = makeRouter();
    expect(router.getCurrentStepId("loop-1")).toBeNull();
    const a = router.createStepForToolUse("loop-1", { toolName: "read_file", toolInput: {} })!;
    const b = router.createStepForToolUse("loop-1", { toolName: "read_file", toolInput: {} })!;
    expect(router.getCurrentStepId("loop-1")).toBe(a);
    router.route({ type: "step-end", loopId: "loop-1", stepId: a, result: "ok" });
    expect(router.getCurrentStepId("loop-1")).toBe(b);
  });
});

describe("step-end", () => {
  it("records the result with its blocks and hands the full text to the tool records", () => {
    const router = makeRouter("en");
    const id = router.createStepForToolUse("loop-1", { toolName: "read_file", toolInput: { path: "big.txt" } })!;
    const full = "a".repeat(1500);
    vi.setSystemTime(51_500);
    router.route({ type: "step-end", loopId: "loop-1", stepId: id, result: full });

    expect(stepOf(id)).toMatchObject({ status: "completed", toolResult: full, endTime: 51_500, duration: 1.5 });
    expect(stepOf(id).detailBlocks).toEqual([
      {
        id: `${id}-result`,
        stepId: id,
        type: "result",
        label: "Result",
        content: "a".repeat(1000),
        isTruncated: true,
        fullContentLength: 1500,
        isExpanded: false,
      },
    ]);
    expect(records).toEqual([["loop-1", { name: "read_file", input: { path: "big.txt" }, result: full }]]);
  });

  it("shows an error text as an error block", () => {
    const router = makeRouter("zh");
    const id = router.createStepForToolUse("loop-1", { toolName: "read_file", toolInput: {} })!;
    router.route({ type: "step-end", loopId: "loop-1", stepId: id, result: "Error: no such file" });
    expect(stepOf(id).detailBlocks).toMatchObject([{ type: "error", label: "错误", content: "Error: no such file" }]);
  });

  it("adds an expanded image block before the result when the result holds an image", () => {
    const router = makeRouter("zh");
    const id = router.createStepForToolUse("loop-1", { toolName: "computer", toolInput: {} })!;
    const resultContent = [
      { type: "text" as const, text: "screenshot taken" },
      { type: "image" as const, source: { type: "base64" as const, media_type: "image/png", data: "AAAA" } },
      { type: "image" as const, source: { type: "base64" as const, media_type: "image/jpeg", data: "BBBB" } },
    ];
    router.route({ type: "step-end", loopId: "loop-1", stepId: id, result: "screenshot taken", resultContent });

    expect(stepOf(id).detailBlocks).toEqual([
      {
        id: `${id}-image`,
        stepId: id,
        type: "image",
        label: "图片",
        content: "screenshot taken",
        imageData: { mediaType: "image/png", base64: "AAAA" },
        isExpanded: true,
      },
      { id: `${id}-result`, stepId: id, type: "result", label: "结果", content: "screenshot taken", isExpanded: false },
    ]);
    expect(records).toEqual([["loop-1", { name: "computer", input: {}, result: "screenshot taken", resultContent }]]);
  });

  it.each([
    ["zh", "done", { type: "result", label: "执行摘要", content: "done", isExpanded: false }],
    ["en", "done", { type: "result", label: "Result Summary", content: "done", isExpanded: false }],
    ["en", "Error: agent failed", { type: "error", label: "Error", content: "Error: agent failed", isExpanded: true }],
    ["en", "s".repeat(501), { type: "result", content: "s".repeat(500) + "...", isExpanded: false }],
    ["en", "s".repeat(500), { type: "result", content: "s".repeat(500), isExpanded: false }],
  ])("a delegate step (%s) ending with %j gets a summary block", (locale, result, expected) => {
    const router = makeRouter(locale);
    const id = router.createStepForToolUse("loop-1", { toolName: "delegate_to_agent", toolInput: { agent_name: "w", task: "t" } })!;
    router.route({ type: "step-end", loopId: "loop-1", stepId: id, result });
    const blocks = stepOf(id).detailBlocks;
    expect(blocks).toHaveLength(1);
    expect(blocks[0]).toMatchObject({ id: `${id}-result`, ...expected });
    expect(blocks[0]).not.toHaveProperty("isTruncated");
    expect(records[0]![1].result).toBe(result);
  });

  it("does nothing for an unknown step or loop", () => {
    const router = makeRouter();
    const before = useExecutionStore.getState().executions;
    router.route({ type: "step-end", loopId: "loop-1", stepId: "nope", result: "x" });
    router.route({ type: "step-end", loopId: "loop-9", stepId: "nope", result: "x" });
    router.route(null as never);
    router.route({ type: "other", loopId: "loop-1" } as never);
    expect(useExecutionStore.getState().executions).toBe(before);
    expect(records).toEqual([]);
  });
});

describe("step-error", () => {
  it("marks the step failed, adds an expanded error block and an error record", () => {
    const router = makeRouter("en");
    const id = router.createStepForToolUse("loop-1", { toolName: "bash", toolInput: { command: "false" } })!;
    router.route({ type: "step-error", loopId: "loop-1", stepId: id, error: "exit code 1" });
    expect(stepOf(id)).toMatchObject({ status: "error", errorMessage: "exit code 1" });
    expect(stepOf(id).detailBlocks.at(-1)).toEqual({
      id: `${id}-error`,
      stepId: id,
      type: "error",
      label: "Error",
      content: "exit code 1",
      isExpanded: true,
    });
    expect(records).toEqual([["loop-1", { name: "bash", input: { command: "false" }, result: "Error: exit code 1", isError: true }]]);
  });
});

describe("end of the run", () => {
  it("completes the execution on done", () => {
    makeRouter().route({ type: "done", loopId: "loop-1", reason: "end_turn" });
    expect(trace().status).toBe("completed");
  });

  it("fails the execution on error", () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    makeRouter().route({ type: "error", loopId: "loop-1", error: "network down" });
    expect(trace().status).toBe("error");
  });
});

describe("delegated steps", () => {
  it("nests the sub-agent's steps under the delegate step and completes them", () => {
    const router = makeRouter("en");
    const parent = router.createStepForToolUse("loop-1", { toolName: "delegate_to_agent", toolInput: { agent_name: "w" } })!;
    const a = router.addChildStepToDelegate("loop-1", parent, { toolName: "read_file", toolInput: { path: "x/y.md" } })!;
    const b = router.addChildStepToDelegate("loop-1", parent, { toolName: "files__search", toolInput: {} })!;
    router.completeChildStep("loop-1", parent, a, "content", false);
    router.completeChildStep("loop-1", parent, b, "Error: denied", true);

    expect(stepOf(parent).childSteps).toMatchObject([
      { id: a, type: "file-read", label: "Read y.md", source: "agent", status: "completed", toolResult: "content", detailBlocks: [] },
      { id: b, type: "search", source: "mcp", mcpServer: "files", status: "error", errorMessage: "Error: denied" },
    ]);
    expect(stepOf(parent).status).toBe("running");
  });

  it("adds no input block to a child step", () => {
    const router = makeRouter();
    const parent = router.createStepForToolUse("loop-1", { toolName: "delegate_to_agent", toolInput: {} })!;
    const child = router.addChildStepToDelegate("loop-1", parent, { toolName: "bash", toolInput: { command: "ls" } })!;
    expect(stepOf(parent).childSteps?.find((c) => c.id === child)?.detailBlocks).toEqual([]);
  });

  it("gives null for a parent that is not there", () => {
    expect(makeRouter().addChildStepToDelegate("loop-1", "nope", { toolName: "bash", toolInput: {} })).toBeNull();
  });
});
