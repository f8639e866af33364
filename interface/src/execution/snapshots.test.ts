import { beforeEach, describe, expect, it, vi } from "vitest";
import { useExecutionStore } from "./executionStore";
import { snapshotExecutionSteps, toDisplaySteps, toStepSnapshots } from "./snapshots";
import type { DetailBlock, ExecutionStep } from "./types";

const chat = vi.hoisted(() => ({ setExecutionStepsSnapshot: vi.fn() }));
vi.mock("../chat/store/chatStore", () => ({ useChatStore: { getState: () => chat } }));
vi.mock("../platform/bridge", () => ({ invoke: async () => Promise.reject("no host in unit tests") }));

function block(id: string, content: string, extra: Partial<DetailBlock> = {}): DetailBlock {
  return { id, stepId: "s", type: "result", label: `label ${id}`, content, isExpanded: true, ...extra };
}

function step(id: string, extra: Partial<ExecutionStep> = {}): ExecutionStep {
  return {
    id,
    executionId: "e1",
    type: "tool",
    label: `label ${id}`,
    status: "completed",
    toolName: "t",
    toolInput: { a: 1 },
    source: "mcp",
    detailBlocks: [],
    startTime: 1,
    endTime: 2,
    ...extra,
  };
}

beforeEach(() => {
  chat.setExecutionStepsSnapshot.mockReset();
  useExecutionStore.setState({ executions: {}, loopIndex: {} });
});

describe("step snapshots", () => {
  it("keeps the compact fields and cuts block contents to 500 characters", () => {
    const steps = [
      step("s1", {
        type: "file-read",
        duration: 1.25,
        detailBlocks: [block("s1-script", "x".repeat(501), { type: "script" }), block("s1-result", ""), block("s1-img", "y".repeat(500))],
      }),
      step("s2", { type: "delegate", status: "running", agentName: "writer", childSteps: [step("c1", { status: "error" })] }),
    ];
    expect(toStepSnapshots(steps)).toEqual([
      {
        id: "s1",
        type: "file-read",
        label: "label s1",
        status: "completed",
        toolName: "t",
        duration: 1.25,
        detailBlocks: [
          { id: "s1-script", title: "label s1-script", type: "script", content: "x".repeat(500) + "..." },
          { id: "s1-result", title: "label s1-result", type: "result" },
          { id: "s1-img", title: "label s1-img", type: "result", content: "y".repeat(500) },
        ],
      },
      {
        id: "s2",
        type: "delegate",
        label: "label s2",
        status: "completed",
        toolName: "t",
        agentName: "writer",
        childSteps: [{ id: "c1", type: "tool", label: "label c1", status: "error", toolName: "t" }],
      },
    ]);
  });

  it("survives a trip through JSON and back to display steps", () => {
    const steps = [
      step("s1", {
        type: "command",
        duration: 3,
        detailBlocks: [block("s1-script", "z".repeat(800), { type: "script" }), block("s1-result", "short"), block("s1-empty", "")],
      }),
      step("s2", { type: "delegate", status: "error", agentName: "w", childSteps: [step("c1", { type: "file-read", duration: 0.5 })] }),
    ];
    const stored = JSON.parse(JSON.stringify(toStepSnapshots(steps))) as unknown[];
    expect(toDisplaySteps(stored)).toEqual([
      {
        id: "s1",
        executionId: "",
        type: "command",
        label: "label s1",
        status: "completed",
        toolName: "t",
        toolInput: {},
        source: "agent",
        duration: 3,
        detailBlocks: [
          { id: "s1-script", stepId: "s1", type: "script", label: "label s1-script", content: "z".repeat(500) + "...", isTruncated: true, isExpanded: false },
          { id: "s1-result", stepId: "s1", type: "result", label: "label s1-result", content: "short", isTruncated: false, isExpanded: false },
        ],
      },
      {
        id: "s2",
        executionId: "",
        type: "delegate",
        label: "label s2",
        status: "error",
        toolName: "t",
        toolInput: {},
        source: "agent",
        agentName: "w",
        detailBlocks: [],
        childSteps: [
          { id: "c1", executionId: "", type: "file-read", label: "label c1", status: "completed", toolName: "t", toolInput: {}, source: "agent", duration: 0.5, detailBlocks: [] },
        ],
      },
    ]);
  });

  it.each<[string, unknown]>([
    ["nothing", undefined],
    ["null", null],
    ["a text", "steps"],
    ["an object", { id: "s1" }],
  ])("gives no display steps for %s", (_, value) => {
    expect(toDisplaySteps(value as never)).toEqual([]);
  });

  it("reads odd stored records without failing", () => {
    const steps = toDisplaySteps([
      "junk",
      { type: "warp", status: "exploded", label: 3, duration: "1", detailBlocks: [{ content: 5 }, "x", { type: "odd", content: "kept" }] },
    ]);
    expect(steps).toEqual([
      {
        id: "step-1",
        executionId: "",
        type: "tool",
        label: "",
        status: "completed",
        toolName: "",
        toolInput: {},
        source: "agent",
        detailBlocks: [{ id: "step-1-block-2", stepId: "step-1", type: "result", label: "", content: "kept", isTruncated: false, isExpanded: false }],
      },
    ]);
  });
});

describe("snapshotExecutionSteps", () => {
  it("stores the snapshots on the run's message and evicts the finished execution", () => {
    const store = useExecutionStore.getState();
    const e = store.createExecution("conv-1", "loop-1");
    store.addStep(e.id, step("s1", { status: "running" }));
    store.setStepResult(e.id, "s1", "ok");
    store.completeExecution(e.id);

    snapshotExecutionSteps("conv-1", "loop-1");

    expect(chat.setExecutionStepsSnapshot).toHaveBeenCalledTimes(1);
    expect(chat.setExecutionStepsSnapshot).toHaveBeenCalledWith("conv-1", "loop-1", [
      expect.objectContaining({ id: "s1", status: "completed", toolName: "t" }),
    ]);
    expect(useExecutionStore.getState().getExecutionByLoopId("loop-1")).toBeUndefined();
  });

  it("leaves an execution without steps in the store and stores nothing", () => {
    const e = useExecutionStore.getState().createExecution("conv-1", "loop-1");
    useExecutionStore.getState().completeExecution(e.id);
    snapshotExecutionSteps("conv-1", "loop-1");
    expect(chat.setExecutionStepsSnapshot).not.toHaveBeenCalled();
    expect(useExecutionStore.getState().getExecutionByLoopId("loop-1")?.id).toBe(e.id);
  });

  it("does nothing for a loop without an execution", () => {
    snapshotExecutionSteps("conv-1", "loop-x");
    expect(chat.setExecutionStepsSnapshot).not.toHaveBeenCalled();
  });
});
