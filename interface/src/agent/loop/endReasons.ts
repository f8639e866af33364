/**
 * How a run ends: without a key, for missing tools, at the turn limit, at
 * its normal end (the final answer or the max-tokens resumes run out), by a
 * hard halt, by the turn watchdog, by the user's stop, or by a failure with
 * its text. Each end leaves the conversation, the trace and the status in
 * their final form.
 */

import { clearCheckpoint } from "../../chat/store/checkpoint";
import { flushTokenBuffer, isHalted, useChatStore } from "../../chat/store/chatStore";
import { snapshotExecutionSteps, useExecutionStore } from "../../execution";
import { formatPlural, getStrings, resolveLocale } from "../../i18n";
import { LLMError, modelErrorText, type ModelService } from "../../llm";
import { unregisterAgentRun } from "../../permissions/agentRuns";
import { runLifecycleHooks } from "../../tools/hooks";
import { clearQueuedInputs } from "../../tools/queuedInput";
import { listAvailableTools } from "../../tools/registry";
import { useSettingsStore } from "../../settings/settingsStore";
import { peekToolService } from "../../tools/services";
import { shortId } from "../../base/utils";

import { agentService, callAgentService } from "../../services/agentServices";
import * as T from "../loopTexts";
import type { RoutedRun, RunState } from "./runState";
import { appendText, chat, conversationOf, isAbortError, log, messageById, messageOf, notify, quietly, workspacePath } from "./shared";
import type { AgentLoopOptions, AgentLoopResult, ImContext } from "./types";
import { buildUserContent } from "./userContent";

// ------------------------------------------------------------ the watchdog

/** A turn that runs longer than this is aborted. */
export const TURN_TIMEOUT_MS = 1_800_000;
let turnTimeoutMs = TURN_TIMEOUT_MS;

/** Replaces the watchdog's limit (tests); no argument restores it. */
export function setTurnTimeoutMs(ms?: number): void {
  turnTimeoutMs = typeof ms === "number" && ms > 0 ? ms : TURN_TIMEOUT_MS;
}

function isTimeoutReason(reason: unknown): boolean {
  return typeof reason === "object" && reason !== null && (reason as { name?: unknown }).name === T.TIMEOUT_ERROR_NAME;
}

function timeoutError(): Error {
  const error = new Error(T.WATCHDOG_REASON);
  error.name = T.TIMEOUT_ERROR_NAME;
  return error;
}

export function cancelWatchdog(run: RunState): void {
  if (run.watchdog !== null) clearTimeout(run.watchdog);
  run.watchdog = null;
}

export function armWatchdog(run: RunState, turnCount: number): void {
  cancelWatchdog(run);
  run.watchdog = setTimeout(() => {
    run.watchdog = null;
    if (run.signal.aborted) return;
    log.warn("Turn watchdog: 30-minute deadline exceeded, force-aborting", { turnCount, loopId: run.loopId });
    run.controller.abort(timeoutError());
  }, turnTimeoutMs);
}

/** An aborted run goes on as the failure its abort reason names. */
export function throwIfAborted(run: RunState): void {
  if (run.signal.aborted) throw run.signal.reason ?? timeoutError();
}

// ------------------------------------------------------------ clean-up steps

export function rejectPendingRequests(): void {
  callAgentService("rejectAllCommandApprovals", "rejecting pending command approvals", (f) => f());
  callAgentService("rejectAllFileAccessRequests", "rejecting pending file-access requests", (f) => f());
  callAgentService("cancelWorkspaceRequest", "cancelling the workspace request", (f) => f());
}

function setComputerUseInactive(): void {
  const computerUse = peekToolService("computerUse");
  if (computerUse) quietly("ending computer use", () => computerUse.setComputerUseActive(false));
}

/** Empties the conversation's active skills and ends their hooks. */
function clearActiveSkills(conversationId: string): void {
  const conversation = conversationOf(conversationId);
  if (!conversation?.activeSkills?.length && !conversation?.activeSkillArgs) return;
  useChatStore.setState((s) => {
    const c = s.conversations[conversationId];
    if (!c) return;
    delete c.activeSkills;
    delete c.activeSkillArgs;
  });
  // Only this conversation's: another conversation's run keeps its hooks.
  callAgentService("deactivateConversationSkillHooks", "ending skill hooks", (f) => f(conversationId));
}

function hasImageContent(conversationId: string): boolean {
  return (conversationOf(conversationId)?.messages ?? []).some(
    (m) => Array.isArray(m.content) && m.content.some((b) => b.type === "image"),
  );
}

/** A run without an IM context in a conversation that no schedule or trigger started. */
function isInteractiveRun(conversationId: string, imContext: ImContext | undefined): boolean {
  if (imContext) return false;
  const entry = chat().conversationIndex[conversationId] ?? conversationOf(conversationId);
  return !entry?.scheduledTaskId && !entry?.triggerId;
}

function proposeSkill(conversationId: string, loopId: string): void {
  const compute = agentService("computeProposalSignal", "the skill proposal");
  if (!compute) return;
  const messages = (conversationOf(conversationId)?.messages ?? []).filter((m) => m.loopId === loopId);
  const proactivity = useSettingsStore.getState().soul?.proactivity ?? "companion";
  Promise.resolve()
    .then(() => compute(messages, proactivity))
    .then((signal) => {
      if (signal && typeof signal === "object" && Object.keys(signal).length > 0) {
        chat().setPendingProposalSignal(conversationId, signal);
      }
    })
    .catch((error: unknown) => log.warn("[proposalSignal] compute failed", error));
}

// ------------------------------------------------------------ ends before the turns

/** Without a key nothing but the two messages happens. */
export async function endWithoutKey(
  conversationId: string,
  text: string,
  options: AgentLoopOptions,
  loopId: string,
): Promise<AgentLoopResult> {
  chat().addMessage(conversationId, {
    id: shortId(),
    role: "user",
    content: await buildUserContent(conversationId, text.trim(), options.images),
    timestamp: Date.now(),
    loopId,
  });
  chat().addMessage(conversationId, {
    id: shortId(),
    role: "assistant",
    content: T.MISSING_KEY_TEXT,
    timestamp: Date.now(),
    loopId,
  });
  return { reason: "error", error: T.MISSING_KEY_ERROR };
}

/** A skill that needs tools nobody offers stops before the model is asked; null when nothing is missing. */
export function endForMissingTools(run: RoutedRun): AgentLoopResult | null {
  const { route, conversationId } = run;
  if (route.type !== "skill" || !route.skill?.requiredTools?.length) return null;
  const offered = new Set(listAvailableTools().map((t) => t.name));
  const missing = route.skill.requiredTools.filter((name) => !offered.has(name));
  if (missing.length === 0) return null;
  const names = missing.join(", ");
  chat().addMessage(conversationId, {
    id: shortId(),
    role: "assistant",
    content: T.missingToolsText(names),
    timestamp: Date.now(),
    loopId: run.loopId,
  });
  chat().setConversationStatus(conversationId, "idle");
  useExecutionStore.getState().cancelExecution(run.executionId);
  return { reason: "error", error: T.missingToolsError(names) };
}

// ------------------------------------------------------------ ends between turns

/** The turn limit is passed: the run ends completed with its notice. */
export function endAtMaxTurns(run: RunState, maxTurns: number): AgentLoopResult {
  const { conversationId, loopId } = run;
  chat().addMessage(conversationId, {
    id: shortId(),
    role: "assistant",
    content: formatPlural(getStrings().chat.maxTurnsReached, maxTurns, resolveLocale(), { n: maxTurns }),
    timestamp: Date.now(),
    loopId,
  });
  chat().finishStreaming(conversationId);
  chat().clearAbortController(conversationId);
  run.router.route({ type: "done", loopId, reason: "max_turns" });
  snapshotExecutionSteps(conversationId, loopId);
  chat().setConversationStatus(conversationId, "completed");
  return { reason: "completed" };
}

/** The hard halt: the user stopped the conversation. */
export function hardHalt(run: RunState, place: string): AgentLoopResult {
  const { conversationId, loopId } = run;
  log.debug("[abort-trace] HARD HALT — cleaning up and breaking", { place, conversationId, loopId });
  cancelWatchdog(run);
  quietly("flushing the text buffer", () => flushTokenBuffer(conversationId));
  quietly("cancelling the stream", () => chat().cancelStreaming(conversationId));
  quietly("dropping the abort controller", () => chat().clearAbortController(conversationId));
  quietly("cancelling the execution", () => useExecutionStore.getState().cancelExecution(run.executionId));
  quietly("clearing active skills", () => clearActiveSkills(conversationId));
  quietly("setting the status", () => chat().setConversationStatus(conversationId, "idle"));
  return { reason: "aborted" };
}

/** The normal end: the final answer, or the max-tokens resumes ran out. */
export async function finishRun(run: RoutedRun): Promise<AgentLoopResult> {
  const { conversationId, loopId } = run;
  if (isHalted(conversationId)) return hardHalt(run, "halt-at-turn-end");
  chat().finishStreaming(conversationId, run.lastMessageId || undefined);
  chat().clearAbortController(conversationId);
  const reason = run.exhausted ? "max_tokens_exhausted" : "end_turn";
  log.info("Agent loop ended", { turnCount: run.turnCount, reason });
  run.router.route({ type: "done", loopId, reason });
  snapshotExecutionSteps(conversationId, loopId);
  await runLifecycleHooks({ type: "agentEnd", timestamp: Date.now(), conversationId, agentName: run.route.name, loopId, reason });
  clearActiveSkills(conversationId);
  setComputerUseInactive();
  void clearCheckpoint(conversationId).catch(() => {});
  let result: AgentLoopResult;
  if (run.exhausted) {
    chat().setConversationStatus(conversationId, "error");
    result = { reason: "error", error: T.MAX_TOKENS_EXHAUSTED_ERROR };
  } else {
    chat().setConversationStatus(conversationId, "completed");
    result = { reason: "completed" };
  }
  if (isInteractiveRun(conversationId, run.imContext)) {
    const workspace = workspacePath();
    callAgentService("extractMemoriesFromConversation", "memory extraction", (f) => f(conversationId, workspace));
    if (result.reason === "completed" && workspace) proposeSkill(conversationId, loopId);
  }
  notify("completed", conversationId);
  return result;
}

// ------------------------------------------------------------ error paths

/** Gives every collected call of the turn that has no result yet the given text as an error. */
function interruptOpenCalls(run: RunState, text: string, recordContext: boolean): void {
  const turn = run.turn;
  if (!turn) return;
  const message = messageById(run.conversationId, turn.messageId);
  const known = new Map((message?.toolCalls ?? []).map((c) => [c.id, c]));
  for (const call of turn.calls) {
    const stored = known.get(call.id);
    if (stored?.result !== undefined) continue;
    if (stored) chat().updateToolCall(run.conversationId, turn.messageId, call.id, text, undefined, true);
    else {
      useChatStore.setState((s) => {
        const m = s.conversations[run.conversationId]?.messages.find((x) => x.id === turn.messageId);
        if (!m) return;
        m.toolCalls = [...(m.toolCalls ?? []), { ...call, isExecuting: false, result: text, isError: true }];
      });
    }
    const stepId = turn.callToStep.get(call.id);
    if (stepId) useExecutionStore.getState().setStepError(run.executionId, stepId, text);
    if (recordContext) chat().appendToolCallContext(run.conversationId, run.loopId, { name: call.name, input: call.input, result: text, isError: true });
  }
}

/** The model service of a run, once its model was chosen. */
function serviceOf(run: RunState): ModelService {
  if (!("adapter" in run)) return {};
  const routed = run as RoutedRun;
  return { baseUrl: routed.baseUrl, apiFormat: routed.apiFormat, apiKey: routed.apiKey };
}

/** The run failed, timed out or was stopped: the end that matches, with its text. */
export function failRun(error: unknown, run: RunState): AgentLoopResult {
  const { conversationId, loopId, signal } = run;
  const halted = isHalted(conversationId);

  // The watchdog.
  if (signal.aborted && isTimeoutReason(signal.reason)) {
    const reason = messageOf(signal.reason);
    log.warn("Agent loop aborted by timeout watchdog", { loopId });
    interruptOpenCalls(run, T.INTERRUPTED_BY_TIMEOUT, false);
    unregisterAgentRun(loopId);
    clearQueuedInputs(conversationId);
    rejectPendingRequests();
    chat().addMessage(conversationId, {
      id: shortId(),
      role: "assistant",
      content: T.timeoutText(reason),
      timestamp: Date.now(),
      loopId,
    });
    chat().finishStreaming(conversationId);
    chat().clearAbortController(conversationId);
    chat().setConversationStatus(conversationId, "error");
    run.router.route({ type: "error", loopId, error: reason });
    cancelWatchdog(run);
    return { reason: "error", error: reason };
  }

  // The user stopped the run.
  const cancelled = error instanceof LLMError && error.code === "cancelled";
  if (halted || isAbortError(error) || signal.aborted || cancelled) {
    log.info("[abort-diagnostic] isUserAbort branch entered", {
      halted,
      abortError: isAbortError(error),
      signalAborted: signal.aborted,
      cancelled,
      error: messageOf(error),
    });
    log.info("Agent loop aborted", { loopId });
    interruptOpenCalls(run, T.INTERRUPTED_BY_USER, true);
    unregisterAgentRun(loopId);
    clearQueuedInputs(conversationId);
    rejectPendingRequests();
    quietly("cancelling the stream", () => chat().cancelStreaming(conversationId));
    quietly("dropping the abort controller", () => chat().clearAbortController(conversationId));
    quietly("cancelling the execution", () => useExecutionStore.getState().cancelExecution(run.executionId));
    quietly("clearing active skills", () => clearActiveSkills(conversationId));
    void clearCheckpoint(conversationId).catch(() => {});
    chat().setConversationStatus(conversationId, "idle");
    return { reason: "aborted" };
  }

  // Any other failure ends the run with its text.
  unregisterAgentRun(loopId);
  const code = error instanceof LLMError ? error.code : undefined;
  const message = messageOf(error);
  log.error("LLM call failed", { error: message, code });
  log.info("Agent loop ended", { reason: "error" });
  const shown =
    error instanceof LLMError && error.code === "invalid_request" && error.statusCode === 400 && hasImageContent(conversationId)
      ? T.VISION_HINT
      : (modelErrorText(error, serviceOf(run)) ?? message);
  if (run.turn) {
    closeOpenSteps(run, message);
    appendText(conversationId, run.turn.messageId, `\n\n**Error:** ${shown}`);
    chat().finishStreaming(conversationId, run.turn.messageId);
  } else {
    // A failure before the first turn still leaves its word in the conversation.
    chat().addMessage(conversationId, { id: shortId(), role: "assistant", content: `**Error:** ${shown}`, timestamp: Date.now(), loopId });
    chat().finishStreaming(conversationId);
  }
  chat().clearAbortController(conversationId);
  run.router.route({ type: "error", loopId, error: message });
  snapshotExecutionSteps(conversationId, loopId);
  clearActiveSkills(conversationId);
  setComputerUseInactive();
  void clearCheckpoint(conversationId).catch(() => {});
  chat().setConversationStatus(conversationId, "error");
  notify("error", conversationId);
  return { reason: "error", error: message };
}

/** Steps of the failed turn still running are closed with the failure. */
function closeOpenSteps(run: RunState, reason: string): void {
  const execution = useExecutionStore.getState().getExecutionByLoopId(run.loopId);
  if (!execution) return;
  for (const step of execution.steps) {
    if (step.status === "running") useExecutionStore.getState().setStepError(execution.id, step.id, reason);
  }
}
