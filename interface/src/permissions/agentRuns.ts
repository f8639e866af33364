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

/** What a run lends a sub-agent it starts: no more than its own rights. */
export interface SubagentCaller {
  /** Asked before a command or tool that needs confirmation runs. */
  commandConfirmCallback: CommandConfirmCallback;
  /** Asked before a path outside what is granted is read or written. */
  filePermissionCallback: FilePermissionCallback;
  /** Tools the caller may not use; the sub-agent is never offered them. */
  blockedTools: readonly string[];
  /** The folder relative paths resolve in; null for none. */
  workspacePath: string | null;
  /** Stops the sub-agent; one already stopped ends it before any request. */
  signal?: AbortSignal | undefined;
  /** The caller's loop and conversation, when it is a loop's tool call. */
  loopId?: string | undefined;
  conversationId?: string | undefined;
}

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
  /** Tools the run does not offer; what it starts may not use them either. */
  blockedTools?: readonly string[];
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

/**
 * The stop of one tool call: a sub-agent's call takes the stop its caller
 * lent it, any other call its run's.
 */
export function callSignalOf(call: {
  loopId?: string | undefined;
  caller?: { signal?: AbortSignal | undefined } | undefined;
}): AbortSignal | undefined {
  return call.caller ? call.caller.signal : runSignalOf(call.loopId);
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
