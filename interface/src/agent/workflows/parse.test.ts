import { describe, expect, it } from "vitest";
import { parseWorkflow, WORKFLOW_MAX_CHARS } from "./parse";

const node = (id: string, deps?: string[]) => `  - id: ${id}\n    agent: tarnix\n    task: do ${id}\n${deps ? `    depends_on: [${deps.join(", ")}]\n` : ""}`;
const graph = (...nodes: string[]) => `name: g\nnodes:\n${nodes.join("")}`;

function failure(text: string): string {
  const read = parseWorkflow(text);
  if (read.ok) throw new Error("expected a failure");
  return read.error;
}

describe("parseWorkflow", () => {
  it("reads a workflow: its fields, inputs in file order, nodes with their dependencies", () => {
    const read = parseWorkflow(
      "name: weekly\ndescription: the week\ninputs:\n  range: 本周\n  depth: 2\nnodes:\n" + node("a") + node("b", ["a"]),
    );
    expect(read).toEqual({
      ok: true,
      workflow: {
        name: "weekly",
        description: "the week",
        inputs: new Map<string, unknown>([["range", "本周"], ["depth", 2]]),
        nodes: [
          { id: "a", agent: "tarnix", task: "do a", dependsOn: [] },
          { id: "b", agent: "tarnix", task: "do b", dependsOn: ["a"] },
        ],
      },
    });
  });

  it("counts a description of another type and inputs that are no mapping as absent", () => {
    const read = parseWorkflow("name: g\ndescription: 3\ninputs: [a, b]\nnodes:\n" + node("a"));
    expect(read.ok && read.workflow.description).toBeUndefined();
    expect(read.ok && read.workflow.inputs.size).toBe(0);
  });

  it.each([
    ["unclosed flow", "name: [g\nnodes: []", /^Graph YAML parse error: /],
    ["two documents", "name: a\n---\nname: b\n", /^Graph YAML parse error: /],
    ["a repeated key", "name: a\nname: b\n", /^Graph YAML parse error: /],
    ["a tab-indented block", "name: a\nnodes:\n\t- id: x\n", /^Graph YAML parse error: /],
    ["an alias expansion bomb", "a: &a [x,x,x,x,x,x,x,x,x]\nb: &b [*a,*a,*a,*a,*a,*a,*a,*a,*a]\nc: &c [*b,*b,*b,*b,*b,*b,*b,*b,*b]\nd: &d [*c,*c,*c,*c,*c,*c,*c,*c,*c]\ne: [*d,*d,*d,*d,*d,*d,*d,*d,*d,*d,*d,*d]\n", /^Graph YAML parse error: .*resource exhaustion/],
    ["nesting deeper than the reader's stack", "name: " + "[".repeat(5_000), /^Graph YAML parse error: /],
    ["an oversized text", "name: g\n#" + "x".repeat(WORKFLOW_MAX_CHARS), /^Graph YAML parse error: text longer than/],
  ])("fails on malformed YAML: %s", (_, text, message) => {
    expect(failure(text)).toMatch(message);
  });

  it.each([
    ["a list at the top", "- a\n- b\n", "Graph: top-level must be a YAML mapping"],
    ["an empty text", "", "Graph: top-level must be a YAML mapping"],
    ["a blank name", "name: '  '\nnodes: []", "Graph: missing required string field `name`"],
    ["a numeric name", "name: 5\nnodes: []", "Graph: missing required string field `name`"],
    ["no nodes", "name: g\nnodes: []", "Graph: `nodes` must be a non-empty array"],
    ["nodes as a mapping", "name: g\nnodes: {a: 1}", "Graph: `nodes` must be a non-empty array"],
    ["a node that is text", "name: g\nnodes:\n" + node("a") + "  - just text\n", "Graph node #1: must be a mapping"],
    ["a node without id", "name: g\nnodes:\n  - agent: tarnix\n    task: t\n", "Graph node #0: missing required string field `id`"],
    ["an id with a slash", graph(node("a/b")), "Graph node `a/b`: id must match /^[A-Za-z0-9_-]+$/ (alphanumeric/dash/underscore)"],
    ["an id with a dot", graph(node("a.b")), "Graph node `a.b`: id must match /^[A-Za-z0-9_-]+$/ (alphanumeric/dash/underscore)"],
    ["a repeated id", graph(node("a"), node("a")), "Graph node `a`: duplicate id"],
    ["no agent", "name: g\nnodes:\n  - id: a\n    task: t\n", "Graph node `a`: missing required string field `agent`"],
    ["a blank task", "name: g\nnodes:\n  - id: a\n    agent: x\n    task: ' '\n", "Graph node `a`: missing required string field `task`"],
    ["depends_on as text", "name: g\nnodes:\n" + node("a") + "    depends_on: b\n", "Graph node `a`: `depends_on` must be string[]"],
    ["depends_on with a number", graph(node("a"), node("b", ["1"])), "Graph node `b`: `depends_on` must be string[]"],
    ["an unknown dependency", graph(node("a"), node("b", ["zz"])), "Graph node `b`: depends_on `zz` not found"],
    ["a dependency on itself", graph(node("a", ["a"])), "Graph node `a`: cannot depend on itself"],
    ["two nodes depending on each other", graph(node("a", ["b"]), node("b", ["a"])), "Graph contains a cycle in `depends_on` references"],
    ["a longer cycle behind a free node", graph(node("s"), node("a", ["s", "c"]), node("b", ["a"]), node("c", ["b"])), "Graph contains a cycle in `depends_on` references"],
  ])("fails on %s", (_, text, message) => {
    expect(failure(text)).toBe(message);
  });

  it("stops at the first failure in check order", () => {
    // The second node's bad id comes before the first node's unknown dependency.
    expect(failure(graph(node("a", ["zz"]), node("b c")))).toBe("Graph node `b c`: id must match /^[A-Za-z0-9_-]+$/ (alphanumeric/dash/underscore)");
  });

  it("keeps input and node names that an object would take for its own members", () => {
    const read = parseWorkflow("name: g\ninputs:\n  __proto__: x\n  constructor: y\nnodes:\n" + node("__proto__") + node("constructor", ["__proto__"]));
    expect(read.ok).toBe(true);
    if (!read.ok) return;
    expect([...read.workflow.inputs.keys()]).toEqual(["__proto__", "constructor"]);
    expect(({} as Record<string, unknown>).x).toBeUndefined();
    expect(read.workflow.nodes.map((n) => n.id)).toEqual(["__proto__", "constructor"]);
  });

  it("reads a long chain of dependencies", () => {
    const ids = Array.from({ length: 1000 }, (_, i) => `n${i}`);
    const text = graph(...ids.map((id, i) => node(id, i === 0 ? undefined : [ids[i - 1]!])));
    const read = parseWorkflow(text);
    expect(read.ok && read.workflow.nodes.length).toBe(1000);
  });
});
