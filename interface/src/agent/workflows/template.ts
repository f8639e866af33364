/**
 * A node's task text: every {{ expression }} names a run input
 * ("input.key") or an earlier node's result ("id", "id.output", "id.status",
 * "id.error"). What names nothing known stays as written.
 */

import type { NodeResult } from "./engine";

const PLACEHOLDER = /\{\{\s*([^{}]*?)\s*\}\}/g;

/** An input value as text: text as it is, anything else as JSON. */
export function inputText(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value);
}

function resultField(result: NodeResult, field: string | undefined): string | undefined {
  if (field === undefined || field === "output") return result.output;
  if (field === "status") return result.status;
  if (field === "error") return result.error ?? "";
  return undefined;
}

function lookup(expression: string, inputs: ReadonlyMap<string, unknown>, results: ReadonlyMap<string, NodeResult>): string | undefined {
  const [head = "", field] = expression.split(".");
  if (head === "input" && field !== undefined) {
    const value = inputs.get(field);
    return value === undefined || value === null ? undefined : inputText(value);
  }
  const result = results.get(head);
  return result ? resultField(result, field) : undefined;
}

export function renderTask(task: string, inputs: ReadonlyMap<string, unknown>, results: ReadonlyMap<string, NodeResult>): string {
  return task.replace(PLACEHOLDER, (whole, expression: string) => lookup(expression, inputs, results) ?? whole);
}
