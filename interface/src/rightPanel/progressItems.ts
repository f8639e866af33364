// What the progress section lists: the latest run of the conversation, its
// planned steps when it reported a plan, else its live tool steps.

import { valuesOf } from "../base/versionedRecord";
import type { Execution } from "../execution/types";

export type ProgressStatus = "pending" | "running" | "completed" | "error";

export interface ProgressItem {
  key: string;
  label: string;
  status: ProgressStatus;
}

export function latestExecution(executions: Record<string, Execution>, conversationId: string | null): Execution | null {
  if (conversationId === null) return null;
  let latest: Execution | null = null;
  for (const execution of valuesOf(executions)) {
    if (execution.conversationId !== conversationId) continue;
    if (latest === null || execution.startTime > latest.startTime) latest = execution;
  }
  return latest;
}

export function progressItems(execution: Execution | null): { items: ProgressItem[]; live: boolean } {
  if (execution === null) return { items: [], live: false };
  if (execution.plannedSteps.length > 0) {
    return {
      items: execution.plannedSteps.map((p) => ({ key: `plan-${p.index}`, label: p.description, status: p.status })),
      live: false,
    };
  }
  const items = execution.steps.map((s) => ({ key: s.id, label: s.label || s.toolName, status: s.status }));
  return { items, live: items.length > 0 };
}
