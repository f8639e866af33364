/**
 * The run that starts a sub-agent lends it its rights, never more: its
 * approval callbacks, the tools it must not offer, its workspace (an IM
 * channel's when the run serves one) and its stop. A tool finds its caller
 * from its call's context through the registry of running tool batches.
 */

import { getAgentRun, getFirstAgentRun, type AgentRun, type SubagentCaller } from "../../permissions/agentRuns";
import type { ToolContext } from "../../tools/types";
import { useWorkspaceStore } from "../../workspace/workspaceStore";

export type { SubagentCaller };

/** An approval asked of no one: refused. */
export const refuseApproval = (): Promise<boolean> => Promise.resolve(false);

function openWorkspace(): string | null {
  return useWorkspaceStore.getState().currentPath || null;
}

/**
 * The caller of a tool call: a sub-agent's own caller when a sub-agent makes
 * it, else the run its loop id names (without a loop id, the first running
 * one). A call whose run is not found lends nothing: every approval is refused.
 */
export function callerOf(context: ToolContext): SubagentCaller {
  if (context.caller) return context.caller;
  const run: AgentRun | null | undefined = context.loopId !== undefined ? getAgentRun(context.loopId) : getFirstAgentRun();
  const workspacePath = context.workspacePath !== undefined ? context.workspacePath : openWorkspace();
  return {
    commandConfirmCallback: run?.commandConfirmCallback ?? refuseApproval,
    filePermissionCallback: run?.filePermissionCallback ?? refuseApproval,
    blockedTools: run?.blockedTools ?? [],
    workspacePath,
    signal: run?.signal,
    loopId: run?.loopId ?? context.loopId,
    conversationId: run?.conversationId ?? context.conversationId,
  };
}

/** The same caller with another stop, e.g. the signal of a sub-agent's own cancellation handle. */
export function withSignal(caller: SubagentCaller, signal: AbortSignal): SubagentCaller {
  return { ...caller, signal };
}
