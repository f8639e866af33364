/**
 * Cancellation handles of sub-agent runs: each run gets its own controller
 * that follows the parent's signal, kept by id so that a run can be stopped
 * from outside (a deleted conversation, a cancelled workflow).
 */

import { randomBase36 } from "../../base/utils";

interface SubagentHandle {
  id: string;
  agentName: string;
  controller: AbortController;
  /** Stops following the parent's signal. */
  detach: () => void;
  startTime: number;
}

export interface SubagentAbort {
  subagentId: string;
  signal: AbortSignal;
  /** Detaches the handle from its parent and forgets it. */
  cleanup(): void;
  /** The same as `cleanup`. */
  release(): void;
}

const handles = new Map<string, SubagentHandle>();

export function newSubagentId(now = Date.now()): string {
  return `sub-${now.toString(36)}-${randomBase36(4)}`;
}

function follow(controller: AbortController, parent: AbortSignal | undefined): () => void {
  if (!parent) return () => {};
  if (parent.aborted) {
    controller.abort(parent.reason);
    return () => {};
  }
  const onAbort = () => controller.abort(parent.reason);
  parent.addEventListener("abort", onAbort, { once: true });
  return () => parent.removeEventListener("abort", onAbort);
}

/** A signal for one sub-agent run, cancelled with the parent's (at once when that one already is). */
export function createSubagentAbort(agentName: string, parentSignal?: AbortSignal): SubagentAbort {
  const controller = new AbortController();
  let id = newSubagentId();
  while (handles.has(id)) id = newSubagentId();
  const handle: SubagentHandle = { id, agentName, controller, detach: follow(controller, parentSignal), startTime: Date.now() };
  handles.set(id, handle);
  const cleanup = () => {
    handle.detach();
    if (handles.get(id) === handle) handles.delete(id);
  };
  return { subagentId: id, signal: controller.signal, cleanup, release: cleanup };
}

/** Cancels the run and forgets its handle; false when no such run is known. */
export function abortSubagent(subagentId: string): boolean {
  const handle = handles.get(subagentId);
  if (!handle) return false;
  handle.controller.abort();
  handle.detach();
  handles.delete(subagentId);
  return true;
}

