import { describe, expect, it } from "vitest";
import type { AgentDefinition } from "../../services/agentServices";
import { ABORTED_MESSAGE, runWorkflow, type NodeResult, type WorkflowNodeRunner } from "./engine";
import { parseWorkflow, type Workflow } from "./parse";

function workflow(yaml: string): Workflow {
  const read = parseWorkflow(yaml);
  if (!read.ok) throw new Error(read.error);
  return read.workflow;
}

const graph = (nodes: Array<[id: string, task: string, deps?: string[], agent?: string]>, head = "name: g\n") =>
  head +
  "nodes:\n" +
  nodes
    .map(([id, task, deps, agent = "tarnix"]) => `  - id: ${id}\n    agent: ${agent}\n    task: ${JSON.stringify(task)}\n${deps ? `    depends_on: [${deps.join(", ")}]\n` : ""}`)
    .join("");

/**
 * A runner whose agents answer when the test lets them: each started task
 * waits on its own gate, which `answer` opens with a text.
 */
function gatedRunner(known = ["tarnix"]) {
  const started: string[] = [];
  const gates = new Map<string, (text: string) => void>();
  const runner: WorkflowNodeRunner = {
    findAgent: (name) => (known.includes(name) ? ({ name } as AgentDefinition) : undefined),
    run: (_agent, task, signal) =>
      new Promise((resolve) => {
        started.push(task);
        gates.set(task, (text) => resolve({ text, toolCallCount: 1 }));
        signal?.addEventListener("abort", () => resolve({ text: "Error: 任务被取消", toolCallCount: 0 }));
      }),
  };
  const until = async (count: number) => {
    while (started.length < count) await new Promise((r) => setTimeout(r, 0));
  };
  const answer = async (task: string, text: string) => {
    while (!gates.has(task)) await new Promise((r) => setTimeout(r, 0));
    gates.get(task)!(text);
  };
  return { runner, started, until, answer };
}

/** A runner that answers every task at once with a text made of it. */
const echoRunner = (answer: (task: string) => string = (task) => `did ${task}`): WorkflowNodeRunner => ({
  findAgent: (name) => (name === "tarnix" ? ({ name } as AgentDefinition) : undefined),
  run: async (_agent, task) => ({ text: answer(task), toolCallCount: 2 }),
});

const statuses = (nodes: Map<string, NodeResult>) => Object.fromEntries([...nodes].map(([id, r]) => [id, r.status]));

describe("runWorkflow", () => {
  it("starts a and b together and c only after both have ended", async () => {
    const gated = gatedRunner();
    const events: string[] = [];
    const run = runWorkflow(workflow(graph([["a", "A"], ["b", "B"], ["c", "C", ["a", "b"]]])), {}, {
      runner: gated.runner,
      onNodeStart: (id) => events.push(`start ${id}`),
      onNodeEnd: (id, r) => events.push(`end ${id} ${r.status}`),
    });
    await gated.until(2);
    expect(gated.started).toEqual(["A", "B"]);
    await gated.answer("A", "a out");
    await new Promise((r) => setTimeout(r, 10));
    expect(gated.started).toEqual(["A", "B"]);
    await gated.answer("B", "b out");
    await gated.answer("C", "c out");
    const result = await run;
    expect(events).toEqual(["start a", "start b", "end a completed", "end b completed", "start c", "end c completed"]);
    expect(result.finalOutput).toBe("c out");
    expect(result.nodes.get("c")).toMatchObject({ output: "c out", status: "completed", toolCallCount: 1 });
  });

  it("runs every ready node at once, however many", async () => {
    const ids = Array.from({ length: 40 }, (_, i) => `n${i}`);
    const gated = gatedRunner();
    const run = runWorkflow(workflow(graph(ids.map((id) => [id, id]))), {}, { runner: gated.runner });
    await gated.until(40);
    for (const id of ids) await gated.answer(id, id);
    expect(Object.values(statuses((await run).nodes)).every((s) => s === "completed")).toBe(true);
  });

  it("fails a node whose agent answers an error, and skips its dependants down the graph", async () => {
    const diamond = graph([["a", "A"], ["b", "B"], ["c", "C", ["a", "b"]], ["d", "D", ["c"]], ["e", "E", ["b"]]]);
    const result = await runWorkflow(workflow(diamond), {}, { runner: echoRunner((task) => (task === "A" ? "Error: the search failed" : task)) });
    expect(statuses(result.nodes)).toEqual({ a: "failed", b: "completed", c: "skipped", d: "skipped", e: "completed" });
    expect(result.nodes.get("a")).toMatchObject({ error: "the search failed", output: "" });
    expect(result.nodes.get("c")).toMatchObject({ error: "Upstream dep `a` did not complete", durationMs: 0, output: "" });
    expect(result.nodes.get("d")!.error).toBe("Upstream dep `c` did not complete");
    expect(result.finalOutput).toBe("E");
  });

  it.each([
    ["an unknown agent", graph([["a", "A", undefined, "research"]]), echoRunner(), "Agent not found in registry: `research`"],
    [
      "a run that throws",
      graph([["a", "A"]]),
      { findAgent: () => ({ name: "x" }), run: () => Promise.reject(new Error("socket closed")) } as WorkflowNodeRunner,
      "socket closed",
    ],
  ])("fails a node with %s", async (_, yaml, runner, error) => {
    const result = await runWorkflow(workflow(yaml), {}, { runner });
    expect(result.nodes.get("a")).toMatchObject({ status: "failed", error });
    expect(result.finalOutput).toBe("");
  });

  it("renders tasks from inputs and earlier results; what names nothing stays as written", async () => {
    const yaml = graph(
      [
        ["a", "range {{input.range}} depth {{ input.depth }}"],
        ["b", "{{a}}|{{a.output}}|{{a.status}}|{{a.error}}|{{input.missing}}|{{a.other}}|{{zz.output}}|{{input.__proto__}}|{{constructor}}", ["a"]],
      ],
      "name: g\ninputs:\n  range: 上周\n  depth: 2\n",
    );
    const result = await runWorkflow(workflow(yaml), { range: "本周" }, { runner: echoRunner((task) => task) });
    expect(result.nodes.get("a")!.output).toBe("range 本周 depth 2");
    expect(result.nodes.get("b")!.output).toBe(
      "range 本周 depth 2|range 本周 depth 2|completed||{{input.missing}}|{{a.other}}|{{zz.output}}|{{input.__proto__}}|{{constructor}}",
    );
  });

  it("gives the output of the last sink node in file order", async () => {
    const yaml = graph([["a", "A"], ["d", "D", ["a"]], ["e", "E", ["a"]]]);
    expect((await runWorkflow(workflow(yaml), {}, { runner: echoRunner() })).finalOutput).toBe("did E");
  });

  it("ends aborted at once when the signal is cancelled, without waiting for a node that goes on", async () => {
    const controller = new AbortController();
    const hanging: WorkflowNodeRunner = { findAgent: () => ({ name: "x" }), run: () => new Promise(() => {}) };
    const ends: string[] = [];
    const run = runWorkflow(workflow(graph([["a", "A"], ["b", "B", ["a"]]])), {}, {
      runner: hanging,
      signal: controller.signal,
      onNodeEnd: (id) => ends.push(id),
    });
    await new Promise((r) => setTimeout(r, 0));
    controller.abort();
    await expect(run).rejects.toThrow(ABORTED_MESSAGE);
    expect(ends).toEqual([]);
  });

  it("starts nothing under a signal already cancelled", async () => {
    const gated = gatedRunner();
    await expect(runWorkflow(workflow(graph([["a", "A"]])), {}, { runner: gated.runner, signal: AbortSignal.abort() })).rejects.toThrow(ABORTED_MESSAGE);
    expect(gated.started).toEqual([]);
  });

  it("starts no later node once a stop has ended the nodes that ran", async () => {
    const controller = new AbortController();
    const gated = gatedRunner();
    const run = runWorkflow(workflow(graph([["a", "A"], ["b", "B", ["a"]]])), {}, { runner: gated.runner, signal: controller.signal });
    await gated.until(1);
    controller.abort();
    await expect(run).rejects.toThrow(ABORTED_MESSAGE);
    await new Promise((r) => setTimeout(r, 10));
    expect(gated.started).toEqual(["A"]);
  });
});
