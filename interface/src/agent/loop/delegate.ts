/** A run routed to a named agent: the agent does the whole task as one delegated step. */

import { snapshotExecutionSteps, useExecutionStore } from "../../execution";
import { LLMError } from "../../llm";
import { TOOL_NAMES } from "../../tools/common/toolNames";
import { shortId } from "../../base/utils";

import { agentService, peekAgentService, type AgentDefinition } from "../../services/agentServices";
import { delegateStepProgress } from "../subagents/progress";
import { subagentFailure } from "../subagents/runner";
import type { RoutedRun } from "./runState";
import { chat, isAbortError, log, messageOf, notify, quietly } from "./shared";
import type { AgentLoopResult } from "./types";

export async function runDelegate(run: RoutedRun): Promise<AgentLoopResult> {
  const { conversationId, loopId, route, router, executionId, signal } = run;
  const agent = route.delegateAgent as AgentDefinition;
  const task = route.cleanInput;
  chat().setAgentStatus("tool-calling", TOOL_NAMES.DELEGATE_TO_AGENT, agent.name);
  const stepId = router.createStepForToolUse(loopId, {
    toolName: TOOL_NAMES.DELEGATE_TO_AGENT,
    toolInput: { agent_name: agent.name, task },
  });
  const onProgress = delegateStepProgress(router, loopId, stepId);

  const runSubagent = agentService("runSubagent", "the delegation to an agent");
  const makeAbort = peekAgentService("createSubagentAbort");
  const abort = makeAbort ? makeAbort(agent.name, signal) : { signal, release: () => {} };
  try {
    if (!runSubagent) throw new Error(`Agent "${agent.name}" cannot run: sub-agents are not available`);
    const summarize = peekAgentService("summarizeForSubagent");
    const summary = summarize ? summarize(conversationId) : "";
    const text = await runSubagent({
      agent,
      task,
      ...(summary ? { parentConversationSummary: summary } : {}),
      caller: {
        commandConfirmCallback: run.confirmCb,
        filePermissionCallback: run.filePermCb,
        blockedTools: run.options.blockedTools ?? [],
        workspacePath: run.toolContext.workspacePath ?? null,
        signal: abort.signal,
        loopId,
        conversationId,
      },
      onProgress,
    });
    abort.release();
    // A stopped run gives no answer, and a failed one is a failure, not an answer.
    if (abort.signal.aborted || signal.aborted) throw new DOMException("The delegated run was stopped.", "AbortError");
    const failure = subagentFailure(text);
    if (failure !== null) throw new Error(failure);
    chat().removeActiveAgent(agent.name);
    if (stepId) router.route({ type: "step-end", loopId, stepId, result: text });
    const messageId = shortId();
    chat().addMessage(conversationId, { id: messageId, role: "assistant", content: text, timestamp: Date.now(), loopId });
    chat().finishStreaming(conversationId, messageId);
    chat().clearAbortController(conversationId);
    router.route({ type: "done", loopId, reason: "delegate_complete" });
    snapshotExecutionSteps(conversationId, loopId);
    chat().setAgentStatus("idle");
    chat().setConversationStatus(conversationId, "completed");
    notify("completed", conversationId);
    return { reason: "completed" };
  } catch (error) {
    abort.release();
    chat().removeActiveAgent(agent.name);
    chat().setAgentStatus("idle");
    const cancelled = error instanceof LLMError && error.code === "cancelled";
    if (isAbortError(error) || signal.aborted || cancelled) {
      log.info("[abort-diagnostic] subagent isUserAbort branch entered", {
        abortError: isAbortError(error),
        signalAborted: signal.aborted,
        cancelled,
      });
      quietly("cancelling the stream", () => chat().cancelStreaming(conversationId));
      chat().clearAbortController(conversationId);
      useExecutionStore.getState().cancelExecution(executionId);
      chat().setConversationStatus(conversationId, "idle");
      return { reason: "aborted" };
    }
    const message = messageOf(error);
    if (stepId) router.route({ type: "step-error", loopId, stepId, error: message });
    const messageId = shortId();
    chat().addMessage(conversationId, { id: messageId, role: "assistant", content: `**Error:** ${message}`, timestamp: Date.now(), loopId });
    chat().finishStreaming(conversationId, messageId);
    chat().clearAbortController(conversationId);
    router.route({ type: "error", loopId, error: message });
    snapshotExecutionSteps(conversationId, loopId);
    chat().setConversationStatus(conversationId, "error");
    notify("error", conversationId);
    return { reason: "error", error: message };
  }
}
