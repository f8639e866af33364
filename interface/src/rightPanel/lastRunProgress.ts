// The progress a conversation's latest run showed, kept after the run ends:
// a finished run's execution record leaves the execution store once its steps
// are copied into the conversation, and the panel keeps showing what that run
// showed last until a new run of the conversation starts.

import { create } from "zustand";
import { valuesOf } from "../base/versionedRecord";
import { onExecutionsRemoved, useExecutionStore } from "../execution/executionStore";
import type { Execution } from "../execution/types";
import { progressItems, type ProgressItem } from "./progressItems";

export interface RunProgress {
  /** The start of the run these items come from. */
  startTime: number;
  items: ProgressItem[];
  live: boolean;
}

interface LastRunProgressState {
  byConversation: Record<string, RunProgress>;
}

export const useLastRunProgress = create<LastRunProgressState>(() => ({ byConversation: {} }));

/** Remembers, per conversation, the progress of its latest execution; an earlier run never replaces a later one. */
export function rememberProgress(executions: Record<string, Execution>): void {
  const latest = new Map<string, Execution>();
  for (const execution of valuesOf(executions)) {
    const seen = latest.get(execution.conversationId);
    if (seen === undefined || execution.startTime > seen.startTime) latest.set(execution.conversationId, execution);
  }
  if (latest.size === 0) return;
  const current = useLastRunProgress.getState().byConversation;
  let next: Record<string, RunProgress> | null = null;
  for (const [conversationId, execution] of latest) {
    const kept = Object.hasOwn(current, conversationId) ? current[conversationId] : undefined;
    if (kept !== undefined && kept.startTime > execution.startTime) continue;
    next ??= { ...current };
    next[conversationId] = { startTime: execution.startTime, ...progressItems(execution) };
  }
  if (next !== null) useLastRunProgress.setState({ byConversation: next });
}

let stop: (() => void) | null = null;

/**
 * Starts following the execution store (once). While an execution is in the
 * store the panel shows it live, so its progress is kept only when it leaves.
 */
export function followExecutions(): void {
  if (stop !== null) return;
  rememberProgress(useExecutionStore.getState().executions);
  stop = onExecutionsRemoved((removed) => rememberProgress(Object.fromEntries(removed.map((e) => [e.id, e]))));
}
