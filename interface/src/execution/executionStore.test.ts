import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useExecutionStore } from "./executionStore";
import type { ExecutionStep, PlannedStep, PlannedStepStatus } from "./types";

vi.mock("../platform/bridge", () => ({ invoke: async () => Promise.reject("no host in unit tests") }));

const store = () => useExecutionStore.getState();
const execution = (id: string) => store().executions[id]!;

function step(id: string, extra: Partial<ExecutionStep> = {}): ExecutionStep {
  return {
    id,
    executionId: "",
    type: "tool",
    label: id,
    status: "running",
    toolName: "t",
    toolInput: {},
    source: "agent",
    detailBlocks: [],
    startTime: Date.now(),
    ...extra,
  };
}

const plan = (...statuses: PlannedStepStatus[]): PlannedStep[] =>
  statuses.map((status, i) => ({ index: i + 1, description: `step ${i + 1}`, status }));

beforeEach(() => {
  useExecutionStore.setState({ executions: {}, loopIndex: {} });
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(10_000);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("executions", () => {
  it("creates a running execution found by its loop id", () => {
    const e = store().createExecution("conv-1", "loop-1");
    expect(e).toMatchObject({ conversationId: "conv-1", loopId: "loop-1", status: "running", startTime: 10_000, plannedSteps: [], steps: [] });
    expect(store().getExecutionByLoopId("loop-1")).toEqual(e);
    expect(store().getExecutionByLoopId("loop-2")).toBeUndefined();
    expect(store().getExecutionByLoopId("constructor")).toBeUndefined();
  });

  it.each([
    ["completeExecution", "completed"],
    ["cancelExecution", "cancelled"],
  ] as const)("%s ends the execution as %s", (op, status) => {
    const { id } = store().createExecution("c", "l");
    vi.setSystemTime(12_500);
    store()[op](id);
    expect(execution(id)).toMatchObject({ status, endTime: 12_500 });
  });

  it("errorExecution ends the execution as error", () => {
    vi.spyOn(console, "debug").mockImplementation(() => {});
    const { id } = store().createExecution("c", "l");
    vi.setSystemTime(11_000);
    store().errorExecution(id, "model failed");
    expect(execution(id)).toMatchObject({ status: "error", endTime: 11_000 });
  });

  it("keeps runs apart", () => {
    const a = store().createExecution("c", "loop-a");
    const b = store().createExecution("c", "loop-b");
    store().addStep(a.id, step("s1"));
    store().completeExecution(b.id);
    expect(execution(a.id)).toMatchObject({ status: "running", steps: [{ id: "s1" }] });
    expect(execution(b.id)).toMatchObject({ status: "completed", steps: [] });
  });

  it("replaces the state on every change, leaving earlier states untouched", () => {
    const { id } = store().createExecution("c", "l");
    const before = store().executions;
    store().addStep(id, step("s1"));
    expect(store().executions).not.toBe(before);
    expect(before[id]!.steps).toEqual([]);
  });

  it("ignores operations on unknown ids", () => {
    store().createExecution("c", "l");
    const before = store().executions;
    store().completeExecution("nope");
    store().addStep("nope", step("s1"));
    store().setStepResult("nope", "s1", "x");
    store().linkPlannedStep("toString", 1, "s1");
    expect(store().executions).toBe(before);
  });
});

describe("steps", () => {
  it("records a result with end time and duration in seconds", () => {
    const { id } = store().createExecution("c", "l");
    store().addStep(id, step("s1"));
    vi.setSystemTime(12_500);
    store().setStepResult(id, "s1", "done");
    expect(execution(id).steps[0]).toMatchObject({ status: "completed", toolResult: "done", endTime: 12_500, duration: 2.5 });
  });

  it("records an error with end time and duration", () => {
    const { id } = store().createExecution("c", "l");
    store().addStep(id, step("s1"));
    vi.setSystemTime(10_250);
    store().setStepError(id, "s1", "Error: boom");
    expect(execution(id).steps[0]).toMatchObject({ status: "error", errorMessage: "Error: boom", endTime: 10_250, duration: 0.25 });
  });

  it.each([
    [false, { status: "completed", toolResult: "ok" }],
    [true, { status: "error", toolResult: "ok", errorMessage: "ok" }],
  ])("a child step completed with isError %s", (isError, expected) => {
    const { id } = store().createExecution("c", "l");
    store().addStep(id, step("parent", { type: "delegate" }));
    store().addChildStep(id, "parent", step("child"));
    vi.setSystemTime(11_000);
    store().updateChildStep(id, "parent", "child", "ok", isError);
    const child = execution(id).steps[0]!.childSteps![0]!;
    expect(child).toMatchObject({ ...expected, endTime: 11_000, duration: 1 });
    if (!isError) expect(child.errorMessage).toBeUndefined();
    expect(execution(id).steps[0]!.status).toBe("running");
  });

  it("adds detail blocks and toggles one of them", () => {
    const { id } = store().createExecution("c", "l");
    store().addStep(id, step("s1"));
    const block = { id: "s1-result", stepId: "s1", type: "result" as const, label: "Result", content: "x", isExpanded: false };
    store().addDetailBlock(id, "s1", block);
    store().addDetailBlock(id, "s1", { ...block, id: "s1-image", type: "image" });
    store().toggleDetailExpanded(id, "s1", "s1-result");
    expect(execution(id).steps[0]!.detailBlocks.map((b) => [b.id, b.isExpanded])).toEqual([
      ["s1-result", true],
      ["s1-image", false],
    ]);
    store().toggleDetailExpanded(id, "s1", "s1-result");
    expect(execution(id).steps[0]!.detailBlocks[0]!.isExpanded).toBe(false);
  });
});

describe("updates", () => {
  it("replace only the execution and the step they change; the earlier state stays as it was", () => {
    const { id } = store().createExecution("c", "l");
    const other = store().createExecution("c", "l2");
    store().addStep(id, step("s1"));
    store().addStep(id, step("s2"));
    const earlier = execution(id);
    store().setStepResult(id, "s2", "ok");
    store().addDetailBlock(id, "s2", { id: "b", stepId: "s2", type: "result", label: "Result", content: "ok", isExpanded: false });
    const now = execution(id);
    expect(now).not.toBe(earlier);
    expect(now.steps[0]).toBe(earlier.steps[0]);
    expect(now.steps[1]).toMatchObject({ status: "completed", toolResult: "ok", detailBlocks: [{ id: "b" }] });
    expect(earlier.steps[1]).toMatchObject({ status: "running", detailBlocks: [] });
    expect(store().executions[other.id]).toBe(other);
    expect(Object.isFrozen(now.steps[1])).toBe(true);
  });

  it("find their step in a store whose state was replaced with steps in another order", () => {
    const state = (order: string[]) => ({
      executions: { e: { id: "e", conversationId: "c", loopId: "l", status: "running" as const, startTime: 0, plannedSteps: [], steps: order.map((s) => step(s)) } },
      loopIndex: { l: "e" },
    });
    useExecutionStore.setState(state(["a", "b"]));
    store().setStepResult("e", "b", "first");
    useExecutionStore.setState(state(["b", "a"]));
    store().setStepResult("e", "b", "second");
    expect(execution("e").steps.map((s) => [s.id, s.toolResult ?? null])).toEqual([
      ["b", "second"],
      ["a", null],
    ]);
  });
});

describe("a step's update among many runs", () => {
  const block = { id: "b", stepId: "s1", type: "result" as const, label: "Result", content: "ok", isExpanded: false };
  it.each<[string, (id: string) => void]>([
    ["addStep", (id) => store().addStep(id, step("s9"))],
    ["setStepResult", (id) => store().setStepResult(id, "s1", "ok")],
    ["setStepError", (id) => store().setStepError(id, "s1", "Error: no")],
    ["endStep", (id) => store().endStep(id, "s1", { result: "ok" }, [block])],
    ["addDetailBlock", (id) => store().addDetailBlock(id, "s1", block)],
    ["toggleDetailExpanded", (id) => store().toggleDetailExpanded(id, "s1", "s1-script")],
    ["addChildStep", (id) => store().addChildStep(id, "s1", step("c2"))],
    ["updateChildStep", (id) => store().updateChildStep(id, "s1", "c1", "ok", false)],
    ["linkPlannedStep", (id) => store().linkPlannedStep(id, 1, "s1")],
    ["updatePlannedStepStatus", (id) => store().updatePlannedStepStatus(id, 2, "error")],
    ["completeExecution", (id) => store().completeExecution(id)],
  ])("%s notifies once with a new record for its run and the same record for every other", (_, update) => {
    const others = Array.from({ length: 40 }, (_, i) => {
      const e = store().createExecution(`c${i % 3}`, `loop-${i}`);
      store().addStep(e.id, step(`o${i}`));
      return e.id;
    });
    const { id } = store().createExecution("c", "l");
    store().addStep(id, step("s1", { detailBlocks: [{ ...block, id: "s1-script", type: "script" }], childSteps: [step("c1")] }));
    store().setPlannedSteps(id, plan("pending", "pending"));
    const before = store();
    const runsBefore = Object.fromEntries(Object.entries(before.executions));
    const calls: [typeof before, typeof before][] = [];
    const stop = useExecutionStore.subscribe((state, previous) => calls.push([state, previous]));
    try {
      update(id);
    } finally {
      stop();
    }
    expect(calls).toHaveLength(1);
    const [state, previous] = calls[0]!;
    expect(previous).toBe(before);
    expect(state.executions).not.toBe(previous.executions);
    expect(state.executions[id]).not.toBe(runsBefore[id]);
    expect(state.executions[id]).not.toEqual(runsBefore[id]);
    expect(Object.keys(state.executions)).toEqual(Object.keys(runsBefore));
    for (const other of others) expect(state.executions[other]).toBe(runsBefore[other]);
    // What a reader kept of the state before is as it was.
    expect(Object.fromEntries(Object.entries(previous.executions))).toEqual(runsBefore);
    expect(previous.executions[id]).toBe(runsBefore[id]);
    expect(state.loopIndex).toEqual(previous.loopIndex);
  });
});

describe("planned steps", () => {
  it("replaces a plan that has not started", () => {
    const { id } = store().createExecution("c", "l");
    store().setPlannedSteps(id, plan("pending", "pending"));
    store().setPlannedSteps(id, plan("pending", "pending", "pending"));
    expect(execution(id).plannedSteps).toHaveLength(3);
  });

  it("keeps the old plan once one of its steps has started", () => {
    const { id } = store().createExecution("c", "l");
    store().setPlannedSteps(id, plan("pending", "pending"));
    store().linkPlannedStep(id, 1, "s1");
    store().setPlannedSteps(id, plan("pending", "pending", "pending"));
    expect(execution(id).plannedSteps).toEqual([
      { index: 1, description: "step 1", status: "running", linkedStepId: "s1" },
      { index: 2, description: "step 2", status: "pending" },
    ]);
  });

  it("links and updates planned steps by their index", () => {
    const { id } = store().createExecution("c", "l");
    store().setPlannedSteps(id, plan("pending", "pending", "pending"));
    store().linkPlannedStep(id, 2, "s9");
    store().updatePlannedStepStatus(id, 3, "error");
    store().updatePlannedStepStatus(id, 7, "completed");
    expect(execution(id).plannedSteps.map((p) => [p.status, p.linkedStepId])).toEqual([
      ["pending", undefined],
      ["running", "s9"],
      ["error", undefined],
    ]);
  });

  it.each<[string, PlannedStepStatus[], PlannedStepStatus[]]>([
    ["completed, pending, running", ["completed", "pending", "running"], ["completed", "completed", "completed"]],
    ["pending, running", ["pending", "running"], ["pending", "completed"]],
    ["error, pending", ["error", "pending"], ["error", "pending"]],
    ["completed, error, pending", ["completed", "error", "pending"], ["completed", "error", "completed"]],
  ])("completing the execution with a plan of %s", (_, before, after) => {
    const { id } = store().createExecution("c", "l");
    useExecutionStore.setState((s) => {
      s.executions[id]!.plannedSteps = plan(...before);
    });
    store().completeExecution(id);
    expect(execution(id).plannedSteps.map((p) => p.status)).toEqual(after);
  });

  it("follows a three-step plan through two tool steps as a batch drives it", () => {
    const { id } = store().createExecution("c", "l");
    store().setPlannedSteps(id, plan("pending", "pending", "pending"));
    store().addStep(id, step("tool-1"));
    store().addStep(id, step("tool-2"));
    store().linkPlannedStep(id, 1, "tool-1");
    store().setStepResult(id, "tool-1", "ok");
    store().updatePlannedStepStatus(id, 1, "completed");
    store().linkPlannedStep(id, 2, "tool-2");
    store().setStepResult(id, "tool-2", "ok");
    store().updatePlannedStepStatus(id, 2, "completed");
    expect(execution(id).plannedSteps.map((p) => [p.status, p.linkedStepId])).toEqual([
      ["completed", "tool-1"],
      ["completed", "tool-2"],
      ["pending", undefined],
    ]);
    store().completeExecution(id);
    expect(execution(id).plannedSteps.map((p) => p.status)).toEqual(["completed", "completed", "completed"]);
  });
});

describe("removal", () => {
  it("evicts a finished execution with its index entry", () => {
    const { id } = store().createExecution("c", "l");
    store().completeExecution(id);
    store().evictExecution(id);
    expect(store().executions).toEqual({});
    expect(store().loopIndex).toEqual({});
    expect(store().getExecutionByLoopId("l")).toBeUndefined();
  });

  it("leaves a running execution in place", () => {
    const { id } = store().createExecution("c", "l");
    store().evictExecution(id);
    expect(store().getExecutionByLoopId("l")?.id).toBe(id);
  });

  it("clears every execution of a conversation and nothing else", () => {
    const a = store().createExecution("c1", "l1");
    store().createExecution("c1", "l2");
    const other = store().createExecution("c2", "l3");
    store().completeExecution(a.id);
    store().clearConversation("c1");
    expect(Object.keys(store().executions)).toEqual([other.id]);
    expect(store().loopIndex).toEqual({ l3: other.id });
  });
});
