// The progress a conversation's latest run showed, kept after the run ends:
// a finished run's execution record leaves the execution store once its steps
// are copied into the conversation, and the panel keeps showing what that run
// showed last until a new run of the conversation starts.

import { create } from "zustand";
import { useExecutionStore } from "../execution/executionStore";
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
  for (const execution of Object.values(executions)) {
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

/** The executions of `before` that `after` no longer holds, as they were last. */
function departed(before: Record<string, Execution>, after: Record<string, Execution>): Record<string, Execution> {
  const gone: Record<string, Execution> = {};
  for (const id of Object.keys(before)) {
    if (!Object.hasOwn(after, id)) gone[id] = before[id] as Execution;
  }
  return gone;
}

/**
 * Starts following the execution store (once). While an execution is in the
 * store the panel shows it live, so its progress is kept only when it leaves;
 * the store changes on every step of a run, and going over all of its steps
 * each time would cost in proportion to the run.
 */
export function followExecutions(): void {
  if (stop !== null) return;
  rememberProgress(useExecutionStore.getState().executions);
  stop = useExecutionStore.subscribe((state, previous) => {
    if (state.executions !== previous.executions) rememberProgress(departed(previous.executions, state.executions));
  });
}
