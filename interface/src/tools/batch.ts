/**
 * Running the tool calls of one model turn as a batch: one after another when
 * the computer is driven or when all are shell commands, otherwise all at
 * once. Each call passes the pre-call hooks and the skill's input validators,
 * goes through the dispatcher, and is recorded in the conversation and the
 * execution trace the moment it settles, so a hung call holds no other. The
 * results reach the model's records in call order once the batch has settled.
 */

import { freeze } from "immer";
import { useChatStore } from "../chat/store/chatStore";
import { withMessage } from "../chat/store/slices/edits";
import type { ContentBlock, ToolCall } from "../chat/store/types";
import type { ExecutionEventRouter } from "../execution";
import { useExecutionStore } from "../execution";
import { createLogger } from "../platform/logger";
import type { CommandConfirmCallback, FilePermissionCallback } from "../permissions/agentRuns";
import { registerAgentRun, unregisterAgentRun } from "../permissions/agentRuns";
import { activateApp, getActiveWindow, hideWindow } from "../platform/window";
import { processToolResult } from "../chat/store/sessionMemory";
import { executeToolWithPolicy } from "./dispatch";
import { runLifecycleHooks, type PreToolCallEvent } from "./hooks";
import { toolResultText } from "./common/resultText";
import { peekToolService } from "./services";
import { TOOL_NAMES } from "./common/toolNames";
import type { ToolContext } from "./types";
import { errorMessage } from "../base/errors";

const log = createLogger("toolExecutor");

export type BatchStrategy = "computer-sequential" | "command-sequential" | "parallel";

/** A call the model made this turn. */
export interface CollectedToolCall {
  id: string;
  name: string;
  input: Record<string, unknown>;
  [field: string]: unknown;
}

export interface ToolBatchOptions {
  collectedToolCalls: CollectedToolCall[];
  /** Tool call id -> trace step id. */
  toolCallToStepId: Map<string, string>;
  conversationId: string;
  assistantMsgId: string;
  loopId: string;
  abortController: AbortController;
  eventRouter: ExecutionEventRouter;
  executionId?: string | null;
  inputValidators?: Record<string, (input: Record<string, unknown>) => boolean>;
  confirmCb?: CommandConfirmCallback;
  filePermCb?: FilePermissionCallback;
  toolContext: ToolContext;
  /** Tools the run does not offer, kept with its registration for what its calls start. */
  blockedTools?: readonly string[];
  continueLoop: boolean;
  contextUsagePercent?: number | null;
}

interface CallResult {
  id: string;
  result: string;
  resultContent?: ContentBlock[];
  error: boolean;
  /** Seconds. */
  duration: number;
  /** The run was stopped while the call worked. */
  interrupted?: boolean;
}

/** The result of a call that never started because the run was stopped. */
export const CANCELLED_RESULT = "[已取消]";
export const HOOK_BLOCKED_RESULT = "[被 hook 拦截]";
export const allowedToolsRefusal = (name: string) => `此操作被技能的 allowed-tools 限制拦截：工具 ${name} 的输入不符合约束条件`;

const WINDOW_ACTIONS = new Set(["click", "move", "scroll", "drag", "type", "key"]);
const OWN_APP_NAMES = new Set(["Tarnix", "Tarnix Dev"]);

export function chooseStrategy(calls: ReadonlyArray<{ name: string }>): BatchStrategy {
  if (calls.some((c) => c.name === TOOL_NAMES.COMPUTER)) return "computer-sequential";
  if (calls.length > 0 && calls.every((c) => c.name === TOOL_NAMES.RUN_COMMAND)) return "command-sequential";
  return "parallel";
}

const text = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));

/** What the computer-use status shows for an action. */
export function computerActionLabel(input: Record<string, unknown>): string {
  const action = text(input.action);
  switch (action) {
    case "screenshot":
      return "截屏";
    case "click":
      return `点击 (${text(input.x)}, ${text(input.y)})`;
    case "move":
      return `移动鼠标 (${text(input.x)}, ${text(input.y)})`;
    case "scroll":
      return `滚动 ${text(input.direction)}`;
    case "drag":
      return `拖拽 (${text(input.startX)},${text(input.startY)}) → (${text(input.endX)},${text(input.endY)})`;
    case "type":
      return `输入: ${text(input.text).slice(0, 30)}`;
    case "key": {
      const modifiers = Array.isArray(input.modifiers) ? input.modifiers.map(text).filter((m) => m !== "") : [];
      return `按键: ${modifiers.length > 0 ? `${modifiers.join("+")}+` : ""}${text(input.key)}`;
    }
    case "wait":
      return `等待 ${input.duration === undefined || input.duration === null ? 1000 : text(input.duration)}ms`;
    default:
      return action;
  }
}

/** Whether the screenshot of a computer call's answer is kept from the user. */
export function hidesScreenshot(input: Record<string, unknown>): boolean {
  if (typeof input.show_user === "boolean") return !input.show_user;
  return input.action !== "screenshot";
}

function abortError(signal: AbortSignal): Error {
  const reason: unknown = signal.reason;
  if (reason instanceof Error) return reason;
  const error = new Error(typeof reason === "string" ? reason : "The operation was aborted.");
  error.name = "AbortError";
  return error;
}

/**
 * One wait on the run's signal for a whole batch: `race` settles with the
 * work, or rejects at once when the signal fires (the work itself goes on).
 * `done` drops the listener once the batch has settled.
 */
function abortRace(signal: AbortSignal): { race<T>(work: Promise<T>): Promise<T>; done(): void } {
  let onAbort = () => {};
  const aborted = new Promise<never>((_, reject) => {
    onAbort = () => reject(abortError(signal));
  });
  // Rejected only for the calls that race it; nobody else waits on it.
  aborted.catch(() => {});
  if (signal.aborted) onAbort();
  else signal.addEventListener("abort", onAbort, { once: true });
  const settled = <T,>(work: Promise<T>) =>
    work.catch((error: unknown) => {
      throw error instanceof Error ? error : new Error(String(error));
    });
  return {
    race: (work) => (signal.aborted ? Promise.reject(abortError(signal)) : Promise.race([settled(work), aborted])),
    done: () => signal.removeEventListener("abort", onAbort),
  };
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Hides the session window before the computer is driven, and hands the focus back to the app the user was in. */
async function hideSessionWindow(): Promise<void> {
  const cu = peekToolService("computerUse");
  if (cu?.isSessionWindowHidden()) return;
  let previousApp = "";
  try {
    const active = await getActiveWindow({ within: 2000 });
    const name = text(active?.app_name);
    if (name !== "" && !OWN_APP_NAMES.has(name)) previousApp = name;
  } catch (error) {
    log.warn("get_active_window skipped", error);
  }
  try {
    await hideWindow({ within: 2000 });
  } catch (error) {
    log.warn("window_hide skipped", error);
  }
  await sleep(200);
  cu?.setSessionWindowHidden(true);
  if (previousApp !== "") {
    try {
      await activateApp(previousApp, { within: 3000 });
      await sleep(100);
    } catch (error) {
      log.warn("activate_app skipped", error);
    }
  }
}

const isAbort = (error: unknown, signal: AbortSignal) =>
  signal.aborted || (error instanceof Error && (error.name === "AbortError" || error.name === "TimeoutError"));

export async function executeToolBatch(options: ToolBatchOptions): Promise<{ mcpChanged: boolean }> {
  const {
    collectedToolCalls: calls,
    toolCallToStepId,
    conversationId,
    assistantMsgId,
    loopId,
    abortController,
    eventRouter,
    inputValidators,
    confirmCb,
    filePermCb,
    toolContext,
    blockedTools,
    continueLoop,
    contextUsagePercent,
  } = options;
  const signal = abortController.signal;
  const chat = useChatStore;

  // The assistant message lists the calls and stops streaming.
  const listed = withMessage(chat.getState(), conversationId, assistantMsgId, (message) => {
    const known = new Map((message.toolCalls ?? []).map((t) => [t.id, t]));
    const toolCalls = calls.map(
      (c): ToolCall =>
        known.get(c.id) ?? freeze({ id: c.id, name: c.name, input: c.input, isExecuting: true, startTime: Date.now() }, true),
    );
    return { ...message, toolCalls: freeze(toolCalls), isStreaming: false };
  });
  if (listed) chat.setState(listed);
  chat.getState().setAgentStatus("tool-calling", `${calls.length} tools`);
  registerAgentRun(loopId, {
    commandConfirmCallback: confirmCb,
    filePermissionCallback: filePermCb,
    signal,
    eventRouter,
    loopId,
    conversationId,
    toolCallToStepId,
    ...(blockedTools ? { blockedTools } : {}),
  });

  const strategy = chooseStrategy(calls);
  log.info("Tool batch started", { toolCount: calls.length, strategy });

  let settled = 0;
  const abortable = abortRace(signal);
  const runOne = async (call: CollectedToolCall): Promise<CallResult> => {
    if (signal.aborted) return { id: call.id, result: CANCELLED_RESULT, error: false, duration: 0 };
    const started = Date.now();
    const seconds = () => (Date.now() - started) / 1000;
    const pre: PreToolCallEvent = {
      type: "preToolCall",
      timestamp: started,
      conversationId,
      toolName: call.name,
      toolInput: call.input,
    };
    await runLifecycleHooks(pre);
    if (pre.blocked) {
      return pre.blockReason
        ? { id: call.id, result: pre.blockReason, error: true, duration: seconds() }
        : { id: call.id, result: HOOK_BLOCKED_RESULT, error: false, duration: seconds() };
    }
    const input = pre.modifiedInput ?? call.input;
    const validator = inputValidators?.[call.name];
    if (validator) {
      let allowed = false;
      try {
        allowed = validator(input);
      } catch {
        allowed = false;
      }
      if (!allowed) return { id: call.id, result: allowedToolsRefusal(call.name), error: true, duration: seconds() };
    }
    const post = async (result: string, error: boolean) =>
      runLifecycleHooks({
        type: "postToolCall",
        timestamp: Date.now(),
        conversationId,
        toolName: call.name,
        toolInput: input,
        result,
        error,
        durationMs: Date.now() - started,
      });
    try {
      const raw = await abortable.race(
        executeToolWithPolicy(call.name, input, confirmCb, filePermCb, toolContext, contextUsagePercent),
      );
      settled += 1;
      if (calls.length > 1) chat.getState().setAgentStatus("tool-calling", `${settled}/${calls.length}: ${call.name}`);
      const result = toolResultText(raw);
      await post(result, false);
      log.info("Tool executed", { toolName: call.name, durationMs: Date.now() - started, error: false });
      return {
        id: call.id,
        result,
        resultContent: typeof raw === "string" ? undefined : (raw as ContentBlock[]),
        error: false,
        duration: seconds(),
      };
    } catch (error) {
      if (isAbort(error, signal)) {
        return { id: call.id, result: `Error: ${errorMessage(error)}`, error: true, duration: seconds(), interrupted: true };
      }
      const result = `Error: ${errorMessage(error)}`;
      await post(result, true);
      log.info("Tool executed", { toolName: call.name, durationMs: Date.now() - started, error: true });
      return { id: call.id, result, error: true, duration: seconds() };
    }
  };

  const recorded = new Set<string>();
  const record = async (call: CollectedToolCall, outcome: CallResult): Promise<void> => {
    recorded.add(call.id);
    const stepId = toolCallToStepId.get(call.id);
    if (outcome.interrupted) {
      chat.getState().updateToolCall(conversationId, assistantMsgId, call.id, outcome.result, undefined, true);
      if (stepId) {
        eventRouter.route({ type: "step-error", loopId, stepId, error: outcome.result });
        settlePlannedStep(options.executionId, stepId, "error");
      }
      return;
    }
    const hide = call.name === TOOL_NAMES.COMPUTER ? hidesScreenshot(call.input) : undefined;
    let stored = outcome.result;
    try {
      const processed = await processToolResult(conversationId, call.id, outcome.result);
      stored = processed.stored;
      if (processed.offloaded) {
        log.info("Tool result offloaded to disk", { toolName: call.name, originalSize: outcome.result.length });
      }
    } catch (error) {
      log.warn("offloading the tool result failed; the text is kept", error);
    }
    if (!outcome.error) {
      const snapshot = peekToolService("snapshotToolOutputs");
      if (snapshot) {
        const workspace = chat.getState().conversations[conversationId]?.workspacePath ?? null;
        Promise.resolve()
          .then(() =>
            snapshot(conversationId, { id: call.id, name: call.name, input: call.input, result: outcome.result }, workspace),
          )
          .catch((error: unknown) => log.warn("snapshot tool output failed", error));
      }
    }
    chat
      .getState()
      .updateToolCall(conversationId, assistantMsgId, call.id, stored, outcome.resultContent, outcome.error, hide);
    if (stepId) {
      if (outcome.error) eventRouter.route({ type: "step-error", loopId, stepId, error: outcome.result });
      else {
        eventRouter.route({
          type: "step-end",
          loopId,
          stepId,
          result: outcome.result,
          resultContent: outcome.resultContent,
        });
      }
      settlePlannedStep(options.executionId, stepId, outcome.error ? "error" : "completed");
      linkNextPlannedStep(options.executionId, calls, call, toolCallToStepId, recorded);
    }
  };

  const runAndRecord = async (call: CollectedToolCall) => record(call, await runOne(call));

  const steps = calls.flatMap((c) => {
    const stepId = toolCallToStepId.get(c.id);
    return stepId ? [stepId] : [];
  });
  eventRouter.holdContext(loopId, steps);
  try {
    if (strategy === "computer-sequential") {
      await runComputerBatch(calls, conversationId, runAndRecord);
    } else {
      peekToolService("computerUse")?.pauseComputerUseStatus();
      if (strategy === "command-sequential") {
        // Once the run is stopped the calls still waiting get the cancelled
        // result without starting, so every call has an answer.
        for (const call of calls) await runAndRecord(call);
      } else {
        await Promise.all(calls.map(runAndRecord));
      }
    }
  } finally {
    abortable.done();
    eventRouter.releaseContext(loopId);
    unregisterAgentRun(loopId);
  }

  const mcpChanged =
    continueLoop && calls.some((c) => c.name === TOOL_NAMES.MANAGE_MCP_SERVER && c.input?.action === "install");
  return { mcpChanged };
}

async function runComputerBatch(
  calls: CollectedToolCall[],
  conversationId: string,
  runAndRecord: (call: CollectedToolCall) => Promise<void>,
): Promise<void> {
  const cu = peekToolService("computerUse");
  if (calls.some((c) => c.name === TOOL_NAMES.COMPUTER && WINDOW_ACTIONS.has(text(c.input?.action)))) {
    await hideSessionWindow();
  }
  cu?.setComputerUseActive(true, conversationId);
  cu?.setBatchWindowManaged(true);
  try {
    for (let i = 0; i < calls.length; i++) {
      const call = calls[i]!;
      const isComputer = call.name === TOOL_NAMES.COMPUTER;
      cu?.setSkipAutoScreenshot(isComputer && calls.slice(i + 1).some((c) => c.name === TOOL_NAMES.COMPUTER));
      if (isComputer) {
        cu?.setCurrentAction(computerActionLabel(call.input ?? {}));
        cu?.incrementComputerUseStep(text(call.input?.action));
      }
      await runAndRecord(call);
    }
  } finally {
    cu?.setBatchWindowManaged(false);
    cu?.setSkipAutoScreenshot(false);
  }
}

/** The planned step carried out by a trace step follows its end. */
function settlePlannedStep(executionId: string | null | undefined, stepId: string, status: "completed" | "error"): void {
  if (!executionId) return;
  const store = useExecutionStore.getState();
  const planned = store.executions[executionId]?.plannedSteps.find((p) => p.linkedStepId === stepId);
  if (planned) store.updatePlannedStepStatus(executionId, planned.index, status);
}

/**
 * The first pending planned step goes to the next later call of the batch
 * that has a trace step and has not ended yet.
 */
function linkNextPlannedStep(
  executionId: string | null | undefined,
  calls: CollectedToolCall[],
  finished: CollectedToolCall,
  toolCallToStepId: Map<string, string>,
  recorded: ReadonlySet<string>,
): void {
  if (!executionId) return;
  const store = useExecutionStore.getState();
  const pending = store.executions[executionId]?.plannedSteps.find((p) => p.status === "pending");
  if (!pending) return;
  const after = calls
    .slice(calls.indexOf(finished) + 1)
    .find((c) => toolCallToStepId.has(c.id) && !recorded.has(c.id));
  if (after) store.linkPlannedStep(executionId, pending.index, toolCallToStepId.get(after.id)!);
}
