/**
 * Runs a workflow: every node whose dependencies have completed starts at
 * once, each as its own sub-agent; a node whose dependency did not complete
 * is skipped, and so, in turn, are its own dependants.
 */

import { errorMessage } from "../../base/errors";
import type { AgentDefinition } from "../../services/agentServices";
import type { Workflow, WorkflowNode } from "./parse";
import { subagentFailure } from "../subagents/runner";
import { renderTask } from "./template";

export type NodeStatus = "completed" | "failed" | "skipped";

export interface NodeResult {
  output: string;
  status: NodeStatus;
  durationMs: number;
  error?: string;
  /** Completed nodes: the tool calls their sub-agent made. */
  toolCallCount?: number;
}

export interface WorkflowRunResult {
  graphName: string;
  startedAt: number;
  completedAt: number;
  /** Results by node id, in the order they ended. */
  nodes: Map<string, NodeResult>;
  /** The output of the last node, in file order, that no other node depends on. */
  finalOutput: string | undefined;
}

/** How one node's task is handed to an agent. */
export interface WorkflowNodeRunner {
  findAgent(name: string): AgentDefinition | undefined;
  /** The agent's answer; a text beginning "Error: " is its failure. */
  run(agent: AgentDefinition, task: string, signal: AbortSignal | undefined): Promise<{ text: string; toolCallCount: number }>;
}

export interface RunWorkflowOptions {
  runner: WorkflowNodeRunner;
  signal?: AbortSignal | undefined;
  onNodeStart?: ((id: string) => void) | undefined;
  onNodeEnd?: ((id: string, result: NodeResult) => void) | undefined;
}

export const ABORTED_MESSAGE = "Graph run aborted";

const failed = (error: string, startedAt: number): NodeResult => ({ output: "", status: "failed", durationMs: Date.now() - startedAt, error });

async function runNode(node: WorkflowNode, workflowInputs: Map<string, unknown>, results: Map<string, NodeResult>, options: RunWorkflowOptions): Promise<NodeResult> {
  const startedAt = Date.now();
  const agent = options.runner.findAgent(node.agent);
  if (!agent) return failed(`Agent not found in registry: \`${node.agent}\``, startedAt);
  let task: string;
  try {
    task = renderTask(node.task, workflowInputs, results);
  } catch (error) {
    return failed(`Template error: ${errorMessage(error)}`, startedAt);
  }
  try {
    const { text, toolCallCount } = await options.runner.run(agent, task, options.signal);
    const failure = subagentFailure(text);
    if (failure !== null) return failed(failure, startedAt);
    return { output: text, status: "completed", durationMs: Date.now() - startedAt, toolCallCount };
  } catch (error) {
    return failed(errorMessage(error), startedAt);
  }
}

/** Resolves when the signal is cancelled; `stop` detaches it. */
function whenAborted(signal: AbortSignal | undefined): { aborted: Promise<void>; stop(): void } {
  if (!signal) return { aborted: new Promise<void>(() => {}), stop: () => {} };
  let onAbort = () => {};
  const aborted = new Promise<void>((resolve) => {
    onAbort = () => resolve();
    signal.addEventListener("abort", onAbort, { once: true });
  });
  return { aborted, stop: () => signal.removeEventListener("abort", onAbort) };
}

function finalOutputOf(workflow: Workflow, results: Map<string, NodeResult>): string | undefined {
  const depended = new Set(workflow.nodes.flatMap((node) => node.dependsOn));
  const sinks = workflow.nodes.filter((node) => !depended.has(node.id));
  const last = sinks[sinks.length - 1];
  return last ? results.get(last.id)?.output : undefined;
}

/**
 * Runs the workflow with the run's inputs over its defaults. Rejects with
 * "Graph run aborted" once the signal is cancelled, without waiting for the
 * nodes still running (they have the same signal).
 */
export async function runWorkflow(workflow: Workflow, runInputs: Record<string, unknown>, options: RunWorkflowOptions): Promise<WorkflowRunResult> {
  const startedAt = Date.now();
  const inputs = new Map(workflow.inputs);
  for (const [key, value] of Object.entries(runInputs)) inputs.set(key, value);
  const results = new Map<string, NodeResult>();
  let pending = [...workflow.nodes];
  const running = new Map<string, Promise<void>>();
  let over = false;
  const end = (id: string, result: NodeResult) => {
    if (over) return;
    results.set(id, result);
    options.onNodeEnd?.(id, result);
  };
  const abort = whenAborted(options.signal);
  try {
    while (pending.length > 0 || running.size > 0) {
      if (options.signal?.aborted) throw new Error(ABORTED_MESSAGE);
      const ready: WorkflowNode[] = [];
      const still: WorkflowNode[] = [];
      for (const node of pending) {
        if (!node.dependsOn.every((dep) => results.has(dep))) {
          still.push(node);
          continue;
        }
        const unmet = node.dependsOn.find((dep) => results.get(dep)!.status !== "completed");
        if (unmet === undefined) ready.push(node);
        else end(node.id, { output: "", status: "skipped", durationMs: 0, error: `Upstream dep \`${unmet}\` did not complete` });
      }
      pending = still;
      for (const node of ready) {
        options.onNodeStart?.(node.id);
        const done = runNode(node, inputs, results, options).then((result) => {
          running.delete(node.id);
          end(node.id, result);
        });
        running.set(node.id, done);
      }
      if (running.size > 0) await Promise.race([...running.values(), abort.aborted]);
      // A node skipped late in a pass may have made an earlier one decidable: go round again.
      else if (pending.length > 0 && !pending.some((node) => node.dependsOn.every((dep) => results.has(dep)))) {
        throw new Error(`Graph stuck: pending nodes with no path to ready: ${pending.map((node) => node.id).join(", ")}`);
      }
    }
  } finally {
    over = true;
    abort.stop();
  }
  return { graphName: workflow.name, startedAt, completedAt: Date.now(), nodes: results, finalOutput: finalOutputOf(workflow, results) };
}
