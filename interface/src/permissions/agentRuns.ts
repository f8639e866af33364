// The running tool batches, keyed by loop id: approval requests, the composer
// and sub-agents find the conversation and the callbacks of a run here.

import type { CommandConfirmRequest } from "./policy";

export interface FileAccessRequestInfo {
  path: string;
  capability: "read" | "write" | "execute";
  toolName: string;
}

export type CommandConfirmCallback = (request: CommandConfirmRequest) => Promise<boolean>;
export type FilePermissionCallback = (request: FileAccessRequestInfo) => Promise<boolean>;

export interface AgentRun {
  commandConfirmCallback?: CommandConfirmCallback;
  filePermissionCallback?: FilePermissionCallback;
  signal?: AbortSignal;
  /** The run's execution-trace router. */
  eventRouter?: unknown;
  loopId: string;
  conversationId: string;
  /** Tool call id -> trace step id. */
  toolCallToStepId?: Map<string, string>;
  agentName?: string;
}

const runs = new Map<string, AgentRun>();

export function registerAgentRun(loopId: string, run: AgentRun): void {
  // A new registration under a live id keeps its first place.
  runs.set(loopId, run);
}

export function getAgentRun(loopId: string): AgentRun | undefined {
  return runs.get(loopId);
}

export function unregisterAgentRun(loopId: string): void {
  runs.delete(loopId);
}

/**
 * The abort signal of the run a tool call belongs to: tools hand it to the
 * processes and requests they start, so that stopping the run ends them.
 */
export function runSignalOf(loopId: string | undefined): AbortSignal | undefined {
  return loopId === undefined ? undefined : runs.get(loopId)?.signal;
}

/** The earliest registered run still present, or null. */
export function getFirstAgentRun(): AgentRun | null {
  for (const run of runs.values()) return run;
  return null;
}

/** The earliest registered run of a conversation, or null. */
export function getAgentRunOfConversation(conversationId: string): AgentRun | null {
  for (const run of runs.values()) if (run.conversationId === conversationId) return run;
  return null;
}
