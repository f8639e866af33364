/**
 * The model call of a turn: the request, the stream's events into the
 * message and the trace (text, thinking and its duration, tool calls and
 * planned steps, usage), the retries, the one context_too_long recovery,
 * and the usage recorded once the answer is in.
 */

import type { ToolCall } from "../../chat/store/types";
import { flushTokenBuffer, isHalted } from "../../chat/store/chatStore";
import { recordStreamEvent, useExecutionStore } from "../../execution";
import {
  LLMError,
  calibrateTokenEstimate,
  estimateMessagesTokens,
  estimateTokens,
  retryLLMCall,
  type ChatRequestOptions,
  type LLMStreamEvent,
  type Message as LLMMessage,
  type TokenUsage,
} from "../../llm";
import type { InputRoute } from "../../prompt/assembly";
import { TOOL_NAMES } from "../../tools/common/toolNames";
import type { ToolDefinition } from "../../tools/types";
import { recordTurnUsage } from "../../usage/usageTracker";

import * as T from "../loopTexts";
import type { TurnBudget } from "./budget";
import { recoveredContext, type TurnContext } from "./compression";
import type { RoutedRun, TurnState } from "./runState";
import { appendText, chat, conversationOf, log, messageById, quietly, rewriteMessage } from "./shared";
import type { TurnPrompt } from "./turnStart";

const REWRITE_INTERVAL_MS = 5_000;
const RETRY = { maxRetries: 3, baseDelayMs: 1000, maxDelayMs: 30000 } as const;

export function modelRequest(run: RoutedRun, prompt: TurnPrompt, budget: TurnBudget): ChatRequestOptions {
  const request: ChatRequestOptions = {
    model: run.model,
    apiKey: run.apiKey,
    systemPrompt: prompt.systemPrompt,
    systemPromptSections: prompt.sections,
    maxTokens: budget.outputBudget,
    signal: run.signal,
    enableThinking: budget.enableThinking,
    thinkingBudget: 10_000,
    supportsVision: budget.capabilities.vision,
  };
  if (run.baseUrl) request.baseUrl = run.baseUrl;
  if (prompt.selection.tools.length > 0) request.tools = prompt.selection.tools.map(toModelTool);
  if (run.builtinWebSearch) request.builtinWebSearch = run.builtinWebSearch;
  return request;
}

/** Runs the turn's model call to its end; the streamed text is in the store afterwards. */
export async function callModel(
  run: RoutedRun,
  turn: TurnState,
  prompt: TurnPrompt,
  budget: TurnBudget,
  context: TurnContext,
  request: ChatRequestOptions,
): Promise<void> {
  const { conversationId, signal } = run;
  const onEvent = (event: LLMStreamEvent) => handleStreamEvent(run, turn, event);
  turn.lastRewrite = Date.now();

  /**
   * Before a retry: the failed attempt's calls and thinking go, its trace
   * steps are closed. Its text stays until the retry's answer begins, so a
   * retry that fails or is stopped first still shows what had arrived.
   */
  const onRetry = (n: number, error: LLMError, delayMs: number) => {
    if (error.code === "rate_limit") chat().setRateLimited(n, delayMs);
    flushTokenBuffer(conversationId, turn.messageId);
    turn.staleText = true;
    closeAttemptSteps(run, turn, error.message);
    turn.calls = [];
    turn.callToStep = new Map();
    turn.thinking = "";
    delete turn.thinkingSignature;
    turn.usage = null;
    turn.firstOutputAt = null;
    turn.stopReason = null;
    run.continueLoop = false;
  };

  const call = (messages: LLMMessage[]) => {
    turn.lastRewrite = Date.now();
    return run.adapter.chat(messages, request, onEvent);
  };

  try {
    await retryLLMCall(() => call(context.sent), RETRY, signal, onRetry);
    // A retry that answered without a word still replaces the failed attempt; a stopped one does not.
    if (!signal.aborted) dropStaleText(run, turn);
    if (chat().agentStatus === "rate-limited") chat().setAgentStatus("thinking");
  } catch (error) {
    if (!(error instanceof LLMError) || error.code !== "context_too_long") throw error;
    // One recovery: compression, else the first and the last rounds; its answer starts afresh.
    dropStaleText(run, turn);
    appendText(conversationId, turn.messageId, T.CONTEXT_TOO_LONG_NOTICE);
    closeAttemptSteps(run, turn, error.message);
    turn.calls = [];
    turn.callToStep = new Map();
    context.sent = await recoveredContext(run, prompt, budget, context);
    try {
      await call(context.sent);
    } catch (again) {
      if (again instanceof LLMError && again.code === "context_too_long") {
        log.error("Context recovery failed after both compression and truncation");
      }
      throw again;
    }
  }

  // The streamed text goes into the store now: the next turn's history is read from it.
  flushTokenBuffer(conversationId, turn.messageId);
  log.debug("[llm-stream-done]", {
    stopReason: turn.stopReason,
    textLength: textLengthOf(conversationId, turn.messageId),
    thinkingLength: turn.thinking.length,
    toolCalls: turn.calls.length,
    halted: isHalted(conversationId),
    aborted: signal.aborted,
  });
}

/** The turn's usage onto its message, into the token estimate's calibration and the usage record. */
export function recordUsage(run: RoutedRun, turn: TurnState, prompt: TurnPrompt, budget: TurnBudget, context: TurnContext): void {
  if (!turn.usage) return;
  const { conversationId } = run;
  const usage = turn.usage;
  chat().updateMessageUsage(conversationId, { inputTokens: usage.inputTokens, outputTokens: usage.outputTokens }, turn.messageId);
  calibrateTokenEstimate(estimateTokens(prompt.systemPrompt) + estimateMessagesTokens(context.sent) + budget.toolTokens, usage.inputTokens);
  void recordTurnUsage(conversationId, run.model, usageSkillName(run.route, turn.calls, conversationId), {
    inputTokens: usage.inputTokens,
    outputTokens: usage.outputTokens,
    cacheReadInputTokens: usage.cacheReadInputTokens,
    cacheCreationInputTokens: usage.cacheCreationInputTokens,
  }).catch(() => {});
}

/**
 * Whether an event is part of an answer: usage alone, a stream's error or
 * the end of a stopped call is not, and leaves a failed attempt's text shown.
 */
function answerBegins(event: LLMStreamEvent): boolean {
  if (event.type === "done") return event.stopReason !== "cancelled";
  return event.type === "text" || event.type === "thinking" || event.type === "tool_use";
}

/** A failed attempt's text leaves the message. */
function dropStaleText(run: RoutedRun, state: TurnState): void {
  if (!state.staleText) return;
  state.staleText = false;
  flushTokenBuffer(run.conversationId, state.messageId);
  chat().setLastMessageContent(run.conversationId, "", state.messageId);
}

function handleStreamEvent(run: RoutedRun, state: TurnState, event: LLMStreamEvent): void {
  const { conversationId, loopId } = run;
  quietly("recording the stream event", () => recordStreamEvent(event, { conversationId, loopId, turnIdx: run.turnCount }));
  // A retried call went through: the wait is over.
  if (chat().agentStatus === "rate-limited") chat().setAgentStatus("thinking");
  if (answerBegins(event)) dropStaleText(run, state);
  switch (event.type) {
    case "text": {
      markFirstOutput(run, state, true);
      if (chat().agentStatus !== "streaming") chat().setAgentStatus("streaming");
      chat().appendToLastMessage(conversationId, event.text, state.messageId);
      const now = Date.now();
      if (now - state.lastRewrite > REWRITE_INTERVAL_MS) {
        state.lastRewrite = now;
        flushTokenBuffer(conversationId, state.messageId);
        rewriteMessage(conversationId, state.messageId);
      }
      break;
    }
    case "thinking":
      state.thinking += event.thinking;
      if (event.signature !== undefined) state.thinkingSignature = event.signature;
      chat().updateMessageThinking(conversationId, state.thinking, state.messageId, state.thinkingSignature);
      break;
    case "tool_use":
      flushTokenBuffer(conversationId, state.messageId);
      markFirstOutput(run, state, true);
      collectToolCall(run, state, event);
      break;
    case "usage":
      state.usage = mergeUsage(state.usage, event.usage);
      chat().setCurrentUsage({ ...state.usage });
      break;
    case "done": {
      markFirstOutput(run, state, false);
      state.stopReason = event.stopReason;
      if (event.usage) state.usage = mergeUsage(state.usage, event.usage);
      if (event.stopReason === "tool_use" && state.calls.length > 0) {
        if (isHalted(conversationId)) log.warn("model asked for tools after a stop; not continuing", { loopId });
        else {
          run.continueLoop = true;
          run.resumes = 0;
        }
      }
      break;
    }
    case "error":
      appendText(conversationId, state.messageId, `\n\n**Error:** ${event.error}`);
      break;
  }
}

/** The thinking duration, once on the first output and again when the answer is done. */
function markFirstOutput(run: RoutedRun, state: TurnState, isOutput: boolean): void {
  const now = Date.now();
  const started = chat().thinkingStartTime;
  if (isOutput) {
    if (state.firstOutputAt !== null || state.thinking === "") {
      if (state.firstOutputAt === null) state.firstOutputAt = now;
      return;
    }
    state.firstOutputAt = now;
    if (started !== null) {
      chat().updateMessageThinkingDuration(run.conversationId, Math.max(1, Math.round((now - started) / 1000)), state.messageId);
    }
    return;
  }
  if (state.thinking !== "" && started !== null) {
    const end = state.firstOutputAt ?? now;
    chat().updateMessageThinkingDuration(run.conversationId, Math.round((end - started) / 1000), state.messageId);
  }
}

/** A tool call into the turn: a plan sets the planned steps; any other call gets its trace step. */
function collectToolCall(run: RoutedRun, state: TurnState, event: Extract<LLMStreamEvent, { type: "tool_use" }>): void {
  const { executionId, loopId } = run;
  const input = event.input !== null && typeof event.input === "object" ? event.input : {};
  if (event.name === TOOL_NAMES.REPORT_PLAN) {
    const steps = Array.isArray(input.steps) ? input.steps.filter((s): s is string => typeof s === "string") : [];
    if (steps.length > 0) {
      useExecutionStore.getState().setPlannedSteps(
        executionId,
        steps.map((description, i) => ({ index: i + 1, description, status: "pending" as const })),
      );
    }
    state.calls.push({ id: event.id, name: event.name, input, isExecuting: true, startTime: Date.now(), hidden: true });
    return;
  }
  chat().setAgentStatus("tool-calling", event.name);
  const stepId = run.router.createStepForToolUse(loopId, { toolName: event.name, toolInput: input });
  if (stepId) {
    state.callToStep.set(event.id, stepId);
    const planned = useExecutionStore.getState().getExecutionByLoopId(loopId)?.plannedSteps ?? [];
    if (!planned.some((p) => p.status === "running")) {
      const next = planned.find((p) => p.status === "pending");
      if (next) {
        useExecutionStore.getState().linkPlannedStep(executionId, next.index, stepId);
        useExecutionStore.getState().updatePlannedStepStatus(executionId, next.index, "running");
      }
    }
  }
  state.calls.push({ id: event.id, name: event.name, input, isExecuting: true, startTime: Date.now() });
}

function closeAttemptSteps(run: RoutedRun, state: TurnState, reason: string): void {
  const store = useExecutionStore.getState();
  for (const stepId of state.callToStep.values()) store.setStepError(run.executionId, stepId, reason);
}

function toModelTool(tool: ToolDefinition) {
  return { name: tool.name, description: tool.description, inputSchema: tool.inputSchema };
}

/** Usage seen so far in a stream, with the next report folded in. */
export function mergeUsage(previous: TokenUsage | null, next: TokenUsage): TokenUsage {
  const merged: TokenUsage = { ...(previous ?? { inputTokens: 0, outputTokens: 0 }) };
  // A count of zero never hides a count seen earlier in the stream.
  for (const key of ["inputTokens", "outputTokens", "cacheCreationInputTokens", "cacheReadInputTokens"] as const) {
    const value = next[key];
    if (typeof value === "number" && (value > 0 || merged[key] === undefined)) merged[key] = value;
  }
  return merged;
}

function textLengthOf(conversationId: string, messageId: string): number {
  const content = messageById(conversationId, messageId)?.content;
  return typeof content === "string" ? content.length : 0;
}

/** The skill a turn's usage is counted under. */
function usageSkillName(route: InputRoute, calls: readonly ToolCall[], conversationId: string): string | null {
  if (route.type === "skill" && route.skill?.name) return route.skill.name;
  const used = calls.find((c) => c.name === TOOL_NAMES.USE_SKILL && typeof c.input.skill_name === "string");
  if (used) return used.input.skill_name as string;
  return conversationOf(conversationId)?.activeSkills?.[0] ?? null;
}
