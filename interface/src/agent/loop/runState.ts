/**
 * The state of one run, in one object every section of the loop reads and
 * changes: what the run was started with, what routing settled, and how far
 * the turns have come. A turn's own state (the streaming message and what
 * the model sent in it) hangs off it while the turn runs.
 */

import type { ToolCall } from "../../chat/store/types";
import { ExecutionEventRouter, useExecutionStore } from "../../execution";
import type { ChatRequestOptions, LLMAdapter, PromptSection, TokenUsage } from "../../llm";
import type { FilePermissionCallback, CommandConfirmCallback } from "../../permissions/agentRuns";
import type { InputRoute } from "../../prompt/assembly";
import type { useSettingsStore } from "../../settings/settingsStore";
import type { ToolContext } from "../../tools/types";
import type { ApiFormat } from "../../settings/types";
import { resolveLocale } from "../../i18n";

import { agentService } from "../../services/agentServices";
import { chat, log } from "./shared";
import type { AgentLoopOptions, ImContext } from "./types";

export type Settings = ReturnType<typeof useSettingsStore.getState>;

/** One turn: its streaming assistant message and what the model sent into it. */
export interface TurnState {
  messageId: string;
  calls: ToolCall[];
  callToStep: Map<string, string>;
  thinking: string;
  thinkingSignature?: string;
  usage: TokenUsage | null;
  firstOutputAt: number | null;
  stopReason: string | null;
  /** When the streamed text was last written to the stored message. */
  lastRewrite: number;
  /**
   * The message still shows what a failed attempt streamed: it goes once the
   * retry's answer begins, and stays when the retry fails or is stopped first.
   */
  staleText: boolean;
}

export interface RunState {
  readonly conversationId: string;
  readonly text: string;
  readonly options: AgentLoopOptions;
  readonly imContext: ImContext | undefined;
  readonly settings: Settings;
  readonly loopId: string;
  readonly router: ExecutionEventRouter;
  readonly executionId: string;
  readonly controller: AbortController;
  readonly signal: AbortSignal;
  readonly confirmCb: CommandConfirmCallback;
  readonly filePermCb: FilePermissionCallback;
  watchdog: ReturnType<typeof setTimeout> | null;
  maxTurns: number | undefined;
  memoriesSection: string;
  turnCount: number;
  /** Max-tokens resumes in a row. */
  resumes: number;
  escalated: boolean;
  /** The max-tokens resumes ran out. */
  exhausted: boolean;
  continueLoop: boolean;
  lastMessageId: string;
  turn: TurnState | null;
}

/** The run once its input is routed and its model chosen. */
export interface RoutedRun extends RunState {
  readonly route: InputRoute;
  readonly baseSections: PromptSection[];
  readonly toolContext: ToolContext;
  readonly model: string;
  readonly adapter: LLMAdapter;
  readonly apiKey: string;
  readonly baseUrl: string | undefined;
  readonly apiFormat: ApiFormat | undefined;
  readonly builtinWebSearch: ChatRequestOptions["builtinWebSearch"] | undefined;
}

export function makeRouter(conversationId: string): ExecutionEventRouter {
  return new ExecutionEventRouter(
    {
      executionStore: useExecutionStore,
      appendToolCallContext: (loop, record) => chat().appendToolCallContext(conversationId, loop, record),
      appendToolCallContexts: (loop, records) => chat().appendToolCallContexts(conversationId, loop, records),
    },
    // The trace is written in the interface's language.
    resolveLocale(),
  );
}

/** Opens the run's execution, its abort controller and the running status. */
export function startRun(start: {
  conversationId: string;
  text: string;
  options: AgentLoopOptions;
  settings: Settings;
  loopId: string;
  router: ExecutionEventRouter;
}): RunState {
  const { conversationId, loopId, options } = start;
  const execution = useExecutionStore.getState().createExecution(conversationId, loopId);
  log.info("Agent loop started", { conversationId, loopId });
  chat().clearAbortController(conversationId);
  const controller = chat().getAbortController(conversationId);
  const signal = controller.signal;
  chat().setConversationStatus(conversationId, "running");

  const confirmCb: CommandConfirmCallback =
    options.commandConfirmCallback ??
    ((request) => {
      const ask = agentService("requestCommandApproval", "the command approval");
      // Without an approval queue nothing that needs approval runs.
      return ask ? ask(request, loopId) : Promise.resolve(false);
    });
  const filePermCb: FilePermissionCallback =
    options.filePermissionCallback ??
    ((request) => {
      const ask = agentService("requestFileAccess", "the file-access request");
      return ask ? ask(request, loopId) : Promise.resolve(false);
    });

  return {
    ...start,
    imContext: options.imContext,
    executionId: execution.id,
    controller,
    signal,
    confirmCb,
    filePermCb,
    watchdog: null,
    maxTurns: undefined,
    memoriesSection: "",
    turnCount: 0,
    resumes: 0,
    escalated: false,
    exhausted: false,
    continueLoop: true,
    lastMessageId: "",
    turn: null,
  };
}
