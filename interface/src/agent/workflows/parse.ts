/**
 * A workflow file: one YAML document naming a graph of agent tasks. Reading
 * checks it whole and answers the first fault it finds, in a fixed order.
 */

import { parse } from "yaml";
import { errorMessage } from "../../base/errors";
import { DEFINITION_FILE_MAX_BYTES } from "../../skills/skillLoader";

export interface WorkflowNode {
  id: string;
  agent: string;
  /** The task text, a template over the run's inputs and earlier nodes' results. */
  task: string;
  dependsOn: string[];
}

export interface Workflow {
  name: string;
  description?: string;
  /** Input names and their default values, in file order. */
  inputs: Map<string, unknown>;
  nodes: WorkflowNode[];
}

export type WorkflowParse = { ok: true; workflow: Workflow } | { ok: false; error: string };

/** The longest workflow text read; the same bound as the other definition files. */
export const WORKFLOW_MAX_CHARS = DEFINITION_FILE_MAX_BYTES;
/** How many aliases one document may expand: enough for real files, too few for an expansion bomb. */
const MAX_ALIASES = 100;
const NODE_ID = /^[A-Za-z0-9_-]+$/;

class Invalid extends Error {}

const isMapping = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value);

const filled = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";

function readYaml(text: string): unknown {
  if (text.length > WORKFLOW_MAX_CHARS) throw new Invalid(`Graph YAML parse error: text longer than ${WORKFLOW_MAX_CHARS} characters`);
  try {
    return parse(text, { maxAliasCount: MAX_ALIASES });
  } catch (error) {
    // A document nested deeper than the reader's stack ends here too.
    throw new Invalid(`Graph YAML parse error: ${errorMessage(error)}`);
  }
}

function readNode(raw: unknown, index: number, seen: Set<string>): WorkflowNode {
  if (!isMapping(raw)) throw new Invalid(`Graph node #${index}: must be a mapping`);
  const id = raw.id;
  if (!filled(id)) throw new Invalid(`Graph node #${index}: missing required string field \`id\``);
  if (!NODE_ID.test(id)) throw new Invalid(`Graph node \`${id}\`: id must match /^[A-Za-z0-9_-]+$/ (alphanumeric/dash/underscore)`);
  if (seen.has(id)) throw new Invalid(`Graph node \`${id}\`: duplicate id`);
  seen.add(id);
  if (!filled(raw.agent)) throw new Invalid(`Graph node \`${id}\`: missing required string field \`agent\``);
  if (!filled(raw.task)) throw new Invalid(`Graph node \`${id}\`: missing required string field \`task\``);
  const dependsOn = raw.depends_on ?? [];
  if (!Array.isArray(dependsOn) || !dependsOn.every((dep) => typeof dep === "string")) {
    throw new Invalid(`Graph node \`${id}\`: \`depends_on\` must be string[]`);
  }
  return { id, agent: raw.agent, task: raw.task, dependsOn: dependsOn as string[] };
}

function checkDependencies(nodes: WorkflowNode[]): void {
  const ids = new Set(nodes.map((node) => node.id));
  for (const node of nodes) {
    for (const dep of node.dependsOn) {
      if (!ids.has(dep)) throw new Invalid(`Graph node \`${node.id}\`: depends_on \`${dep}\` not found`);
      if (dep === node.id) throw new Invalid(`Graph node \`${node.id}\`: cannot depend on itself`);
    }
  }
}

/** Kahn's algorithm: a graph with a cycle keeps nodes it can never remove. */
function checkAcyclic(nodes: WorkflowNode[]): void {
  const waiting = new Map(nodes.map((node) => [node.id, new Set(node.dependsOn).size]));
  const dependants = new Map<string, string[]>(nodes.map((node) => [node.id, []]));
  for (const node of nodes) for (const dep of new Set(node.dependsOn)) dependants.get(dep)!.push(node.id);
  const free = nodes.filter((node) => waiting.get(node.id) === 0).map((node) => node.id);
  let removed = 0;
  while (free.length > 0) {
    const id = free.pop()!;
    removed++;
    for (const next of dependants.get(id)!) {
      const left = waiting.get(next)! - 1;
      waiting.set(next, left);
      if (left === 0) free.push(next);
    }
  }
  if (removed < nodes.length) throw new Invalid("Graph contains a cycle in `depends_on` references");
}

/** The workflow of a YAML text, or the first fault found in it. */
export function parseWorkflow(text: string): WorkflowParse {
  try {
    const doc = readYaml(text);
    if (!isMapping(doc)) throw new Invalid("Graph: top-level must be a YAML mapping");
    if (!filled(doc.name)) throw new Invalid("Graph: missing required string field `name`");
    if (!Array.isArray(doc.nodes) || doc.nodes.length === 0) throw new Invalid("Graph: `nodes` must be a non-empty array");
    const seen = new Set<string>();
    const nodes = doc.nodes.map((raw, index) => readNode(raw, index, seen));
    checkDependencies(nodes);
    checkAcyclic(nodes);
    const workflow: Workflow = {
      name: doc.name,
      inputs: new Map(isMapping(doc.inputs) ? Object.entries(doc.inputs) : []),
      nodes,
    };
    if (typeof doc.description === "string") workflow.description = doc.description;
    return { ok: true, workflow };
  } catch (error) {
    if (error instanceof Invalid) return { ok: false, error: error.message };
    throw error;
  }
}
