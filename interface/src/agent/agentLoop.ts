/**
 * One user input of one conversation, run to its end: the user message is
 * stored, the model answers in a stream, the tools it asks for run, their
 * results go back, and this repeats until a final answer, a limit, a stop
 * by the user or an error. Every kind of run comes through here: the chat
 * view, the scheduler, IM channels, triggers and file watches.
 *
 * Everything a run shows lives in the conversation store and the execution
 * trace; the loop keeps only per-run locals.
 */

import type { ContentBlock, ImageBlock, Message, TextBlock, ToolCall } from "../chat/store/types";
import { clearCheckpoint, writeCheckpoint } from "../chat/store/checkpoint";
import { flushTokenBuffer, isHalted, useChatStore } from "../chat/store/chatStore";
import { replaceMessageById } from "../chat/store/conversationStorage";
import { ExecutionEventRouter, recordStreamEvent, snapshotExecutionSteps, useExecutionStore } from "../execution";
import { restoreImagesForMessages } from "../chat/store/imageRecovery";
import {
  LLMError,
  calibrateTokenEstimate,
  compressContext,
  contextFromCache,
  contextUsagePercent,
  contextWarningLevel,
  computeCallBudget,
  createLLMAdapter,
  escalateOutputBudget,
  estimateMessagesTokens,
  estimateTokens,
  estimateToolSchemaTokens,
  hardTruncateContext,
  makeContextCache,
  pruneScreenshots,
  retryLLMCall,
  setEstimateModel,
  splitIntoRounds,
  type ChatRequestOptions,
  type LLMAdapter,
  type LLMStreamEvent,
  type Message as LLMMessage,
  type PromptSection,
  type TokenUsage,
} from "../llm";
import { createLogger } from "../platform/logger";
import { getStrings, formatMessage } from "../i18n";
import type { FilePermissionCallback, CommandConfirmCallback } from "../permissions/agentRuns";
import { unregisterAgentRun } from "../permissions/agentRuns";
import { writeFile, mkdir } from "../platform/fs";
import { joinPath } from "../platform/paths";
import { isWindows } from "../platform/platform";
import { buildPromptSections, joinPromptSections, mergePromptSections, routeInput, type InputRoute } from "../prompt/assembly";
import { promptText } from "../prompt/texts";
import { getSessionOutputDir } from "../chat/store/sessionDir";
import { PROVIDER_CONFIGS, getModelCapabilities, useSettingsStore } from "../settings/settingsStore";
import { getActiveApiKey, getActiveProvider, getEffectiveModel, providerRequiresApiKey } from "../settings/helpers";
import { executeToolBatch } from "../tools/batch";
import { runLifecycleHooks } from "../tools/hooks";
import { truncateOldToolResults } from "../tools/limits";
import { clearQueuedInputs, drainQueuedInputs, hasQueuedInput } from "../tools/queuedInput";
import { listAvailableTools } from "../tools/registry";
import {
  buildActiveSkillsSection,
  buildDeferredToolsSection,
  buildMcpCapabilitiesSection,
  selectTools,
  type InputRoute as SelectionRoute,
  type ToolSelection,
} from "../tools/selection";
import { peekToolService, toolService, type SkillRecord } from "../tools/services";
import { TOOL_NAMES } from "../tools/common/toolNames";
import type { ToolContext, ToolDefinition } from "../tools/types";
import { shortId } from "../base/utils";
import { recordTurnUsage } from "../usage/usageTracker";
import { agentService, callAgentService, peekAgentService, type AgentDefinition } from "../services/agentServices";
import * as T from "./loopTexts";
import { fromBase64 } from "../platform/base64";

const log = createLogger("agentLoop");

// ------------------------------------------------------------ public shapes

export interface ImageAttachment {
  id?: string;
  /** Base64. */
  data: string;
  mediaType: string;
}

export type ImCapability = "chat_only" | "read_tools" | "safe_tools" | "full";

export interface ImContext {
  platform: string;
  workspacePath?: string | null;
  capability?: ImCapability;
}

export interface AgentLoopOptions {
  images?: ImageAttachment[];
  /** The run serves an instant-messaging channel. */
  imContext?: ImContext;
  /** Tools this run must not offer. */
  blockedTools?: string[];
  /** Default: the interactive command approval. */
  commandConfirmCallback?: CommandConfirmCallback;
  /** Default: the interactive file-access request. */
  filePermissionCallback?: FilePermissionCallback;
}

export interface AgentLoopResult {
  reason: "completed" | "error" | "aborted";
  error?: string;
}

// ------------------------------------------------------------ limits

/** A turn that runs longer than this is aborted. */
export const TURN_TIMEOUT_MS = 1_800_000;
let turnTimeoutMs = TURN_TIMEOUT_MS;

/** Replaces the watchdog's limit (tests); no argument restores it. */
export function setTurnTimeoutMs(ms?: number): void {
  turnTimeoutMs = typeof ms === "number" && ms > 0 ? ms : TURN_TIMEOUT_MS;
}

const MAX_TOKENS_RESUMES = 3;
const REWRITE_INTERVAL_MS = 5_000;
const BACKGROUND_POLL_MS = 1_000;
const RETRY = { maxRetries: 3, baseDelayMs: 1000, maxDelayMs: 30000 } as const;

// ------------------------------------------------------------ small helpers

const chat = () => useChatStore.getState();
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Runs one clean-up or side step; its failure is logged and goes no further. */
function quietly(what: string, step: () => unknown): void {
  try {
    const result = step();
    if (result instanceof Promise) result.catch((error: unknown) => log.warn(`${what} failed`, error));
  } catch (error) {
    log.warn(`${what} failed`, error);
  }
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

function isAbortError(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

function isTimeoutReason(reason: unknown): boolean {
  return typeof reason === "object" && reason !== null && (reason as { name?: unknown }).name === T.TIMEOUT_ERROR_NAME;
}

function timeoutError(): Error {
  const error = new Error(T.WATCHDOG_REASON);
  error.name = T.TIMEOUT_ERROR_NAME;
  return error;
}

function conversationOf(conversationId: string) {
  return chat().conversations[conversationId];
}

function messageById(conversationId: string, messageId: string): Message | undefined {
  return conversationOf(conversationId)?.messages.find((m) => m.id === messageId);
}

/** Writes the message's current form to its stored line; failures ignored. */
function rewriteMessage(conversationId: string, messageId: string): void {
  const message = messageById(conversationId, messageId);
  if (message) void replaceMessageById(conversationId, message).catch(() => {});
}

/** Appends text to a message after what it already shows. */
function appendText(conversationId: string, messageId: string, text: string): void {
  flushTokenBuffer(conversationId, messageId);
  const message = messageById(conversationId, messageId);
  const current = typeof message?.content === "string" ? message.content : "";
  chat().setLastMessageContent(conversationId, current + text, messageId);
}

function hasImageContent(conversationId: string): boolean {
  return (conversationOf(conversationId)?.messages ?? []).some(
    (m) => Array.isArray(m.content) && m.content.some((b) => b.type === "image"),
  );
}

function titleOf(conversationId: string): string {
  const title = chat().conversationIndex[conversationId]?.title ?? conversationOf(conversationId)?.title;
  return typeof title === "string" && title !== "" ? title : T.UNTITLED_TASK;
}

/** A run without an IM context in a conversation that no schedule or trigger started. */
function isInteractiveRun(conversationId: string, imContext: ImContext | undefined): boolean {
  if (imContext) return false;
  const entry = chat().conversationIndex[conversationId] ?? conversationOf(conversationId);
  return !entry?.scheduledTaskId && !entry?.triggerId;
}

function workspacePath(): string | null {
  const get = agentService("getWorkspacePath", "the current workspace");
  try {
    const path = get?.();
    return typeof path === "string" && path !== "" ? path : null;
  } catch (error) {
    log.warn("reading the current workspace failed", error);
    return null;
  }
}

function rejectPendingRequests(): void {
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
  callAgentService("deactivateAllSkillHooks", "ending skill hooks", (f) => f());
}

function notify(kind: "completed" | "error", conversationId: string): void {
  const title = titleOf(conversationId);
  if (kind === "completed") callAgentService("notifyTaskCompleted", "the completion notice", (f) => f(title, conversationId));
  else callAgentService("notifyTaskError", "the error notice", (f) => f(title, conversationId));
}

const IMAGE_EXTENSIONS: Record<string, string> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/jpg": "jpg",
  "image/gif": "gif",
  "image/webp": "webp",
};

/** Saves the images into the conversation's outputs; a path per image, null where saving failed. */
export async function saveImageAttachments(conversationId: string, images: readonly ImageAttachment[]): Promise<Array<string | null>> {
  let folder: string | null = null;
  try {
    folder = joinPath(await getSessionOutputDir(conversationId), "images");
    await mkdir(folder, { recursive: true });
  } catch (error) {
    log.warn("the images folder could not be made", error);
    folder = null;
  }
  const stamp = new Date().toISOString().replace(/[:.]/g, "-");
  return Promise.all(
    images.map(async (image, index) => {
      if (folder === null) return null;
      const path = joinPath(folder, `${stamp}_${index}.${IMAGE_EXTENSIONS[image.mediaType] ?? "png"}`);
      try {
        await writeFile(path, fromBase64(image.data));
        return path;
      } catch (error) {
        log.warn("an attached image could not be saved", error);
        return null;
      }
    }),
  );
}

/** The user message's content: the clean text, or the images followed by the text. */
export async function buildUserContent(
  conversationId: string,
  cleanInput: string,
  images: readonly ImageAttachment[] | undefined,
): Promise<string | ContentBlock[]> {
  if (!images || images.length === 0) return cleanInput;
  const paths = await saveImageAttachments(conversationId, images);
  const blocks: ContentBlock[] = images.map((image, i): ImageBlock => {
    const block: ImageBlock = { type: "image", source: { type: "base64", media_type: image.mediaType, data: image.data } };
    const path = paths[i];
    if (path) block.filePath = path;
    return block;
  });
  if (cleanInput !== "") blocks.push({ type: "text", text: cleanInput } satisfies TextBlock);
  return blocks;
}

/** The route in the shape tool selection reads. */
function selectionRoute(route: InputRoute): SelectionRoute {
  const selection: SelectionRoute = { type: route.type };
  if (route.type === "skill" && route.skill) selection.skill = route.skill as SelectionRoute["skill"];
  const agent = route.type === "general" ? route.definition : undefined;
  if (agent) selection.agent = agent as SelectionRoute["agent"];
  return selection;
}

function activeSkillRecords(conversationId: string): SkillRecord[] {
  const names = conversationOf(conversationId)?.activeSkills ?? [];
  if (names.length === 0) return [];
  const loader = toolService("skillLoader", "the active skills of tool selection");
  if (!loader) return [];
  const records: SkillRecord[] = [];
  for (const name of names) {
    try {
      const skill = loader.getSkill(name);
      if (skill) records.push(skill);
    } catch (error) {
      log.warn(`loading skill "${name}" failed`, error);
    }
  }
  return records;
}

function builtinWebSearchOf(providerId: string | undefined) {
  if (!providerId) return undefined;
  const entry = (PROVIDER_CONFIGS as Record<string, { webSearch?: ChatRequestOptions["builtinWebSearch"] }>)[providerId];
  return entry?.webSearch;
}

/** The skill a turn's usage is counted under. */
function usageSkillName(route: InputRoute, calls: readonly ToolCall[], conversationId: string): string | null {
  if (route.type === "skill" && route.skill?.name) return route.skill.name;
  const used = calls.find((c) => c.name === TOOL_NAMES.USE_SKILL && typeof c.input.skill_name === "string");
  if (used) return used.input.skill_name as string;
  return conversationOf(conversationId)?.activeSkills?.[0] ?? null;
}

// ------------------------------------------------------------ the loop

interface TurnState {
  messageId: string;
  calls: ToolCall[];
  callToStep: Map<string, string>;
  thinking: string;
  thinkingSignature?: string;
  usage: TokenUsage | null;
  firstOutputAt: number | null;
  stopReason: string | null;
}

export async function runAgentLoop(
  conversationId: string,
  userText: string,
  options: AgentLoopOptions = {},
): Promise<AgentLoopResult> {
  const text = typeof userText === "string" ? userText : "";
  if (!conversationOf(conversationId)) {
    log.error("runAgentLoop: the conversation is not loaded", { conversationId });
    return { reason: "error", error: "Conversation not found" };
  }
  const settings = useSettingsStore.getState();
  const loopId = shortId();
  const imContext = options.imContext;
  const router = new ExecutionEventRouter(
    {
      executionStore: useExecutionStore,
      appendToolCallContext: (loop, record) => chat().appendToolCallContext(conversationId, loop, record),
    },
    "zh",
  );

  // Key check: without a key nothing but the two messages happens.
  if (providerRequiresApiKey(settings) && getActiveApiKey(settings).trim() === "") {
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

  let watchdog: ReturnType<typeof setTimeout> | null = null;
  const cancelWatchdog = () => {
    if (watchdog !== null) clearTimeout(watchdog);
    watchdog = null;
  };
  const armWatchdog = (turnCount: number) => {
    cancelWatchdog();
    watchdog = setTimeout(() => {
      watchdog = null;
      if (signal.aborted) return;
      log.warn("Turn watchdog: 30-minute deadline exceeded, force-aborting", { turnCount, loopId });
      controller.abort(timeoutError());
    }, turnTimeoutMs);
  };

  let result: AgentLoopResult = { reason: "completed" };
  let turn: TurnState | null = null;
  let route: InputRoute | null = null;

  /** The hard halt: the user stopped the conversation. */
  const hardHalt = (place: string): AgentLoopResult => {
    log.warn("[abort-trace] HARD HALT — cleaning up and breaking", { place, conversationId, loopId });
    cancelWatchdog();
    quietly("flushing the text buffer", () => flushTokenBuffer(conversationId));
    quietly("cancelling the stream", () => chat().cancelStreaming(conversationId));
    quietly("dropping the abort controller", () => chat().clearAbortController(conversationId));
    quietly("cancelling the execution", () => useExecutionStore.getState().cancelExecution(execution.id));
    quietly("clearing active skills", () => clearActiveSkills(conversationId));
    quietly("setting the status", () => chat().setConversationStatus(conversationId, "idle"));
    return { reason: "aborted" };
  };

  try {
    // Routing: a skill, an agent, or the default agent.
    const untrusted = imContext !== undefined || Boolean(chat().conversationIndex[conversationId]?.triggerId);
    route = await routeInput(text, { untrusted });
    if (route.type === "skill" && route.skill?.filePath) {
      const loader = toolService("skillLoader", "re-reading the skill");
      const refreshed = await loader?.refreshSkill?.(route.skill.name);
      if (refreshed) {
        route.skill = refreshed;
        route.skillContent = refreshed.content;
      }
    }

    const baseSections = await buildPromptSections(route, promptText("persona", { windows: isWindows() }), conversationId, imContext);
    const toolContext: ToolContext = {
      workspacePath: imContext ? (imContext.workspacePath ?? null) : workspacePath(),
      loopId,
      conversationId,
    };
    const model = getEffectiveModel(settings);
    setEstimateModel(model);
    const provider = getActiveProvider(settings);
    const adapter: LLMAdapter = createLLMAdapter(provider?.apiFormat);
    const apiKey = getActiveApiKey(settings);
    const baseUrl = provider?.baseUrl || undefined;
    const builtinWebSearch = builtinWebSearchOf(provider?.id);

    const userMessage: Message = {
      id: shortId(),
      role: "user",
      content: await buildUserContent(conversationId, route.cleanInput, options.images),
      timestamp: Date.now(),
      loopId,
    };
    if (route.type === "skill" && route.skill) {
      userMessage.skill = { name: route.skill.name, description: route.skill.description ?? "" };
    }
    if (route.type === "delegate" && route.delegateAgent) {
      userMessage.delegateAgent = { name: route.delegateAgent.name, description: route.delegateAgent.description ?? "" };
    }
    chat().addMessage(conversationId, userMessage);

    // A skill that needs tools nobody offers stops before the model is asked.
    if (route.type === "skill" && route.skill?.requiredTools?.length) {
      const offered = new Set(listAvailableTools().map((t) => t.name));
      const missing = route.skill.requiredTools.filter((name) => !offered.has(name));
      if (missing.length > 0) {
        const names = missing.join(", ");
        chat().addMessage(conversationId, {
          id: shortId(),
          role: "assistant",
          content: T.missingToolsText(names),
          timestamp: Date.now(),
          loopId,
        });
        chat().setConversationStatus(conversationId, "idle");
        useExecutionStore.getState().cancelExecution(execution.id);
        result = { reason: "error", error: T.missingToolsError(names) };
        return result;
      }
    }

    if (route.type === "delegate" && route.delegateAgent) {
      result = await runDelegate(conversationId, loopId, route, router, execution.id, signal, confirmCb, filePermCb, imContext);
      return result;
    }

    await runLifecycleHooks({ type: "agentStart", timestamp: Date.now(), conversationId, agentName: route.name, loopId });

    const maxTurns = positive(route.skill?.maxTurns) ?? positive(route.definition?.maxTurns) ?? positive(settings.agentMaxTurns);

    let memoriesSection = "";
    try {
      const extract = agentService("extractQueryText", "the relevant memories");
      const query = extract?.(route.cleanInput) ?? null;
      if (query) {
        const find = agentService("findRelevantMemories", "the relevant memories");
        const format = agentService("formatRelevantMemoriesSection", "the relevant memories");
        if (find && format) memoriesSection = format(await find(query, toolContext.workspacePath ?? null));
      }
    } catch (error) {
      log.warn("Phase 2 relevant-memory injection failed", error);
    }

    // ---------------------------------------------------------- turns
    let turnCount = 0;
    let resumes = 0;
    let escalated = false;
    let exhausted = false;
    let continueLoop = true;
    let lastMessageId = "";

    while (continueLoop && !signal.aborted && !isHalted(conversationId)) {
      armWatchdog(turnCount + 1);
      continueLoop = false;
      turnCount++;
      log.info("Turn started", { turnCount, maxTurns: maxTurns ?? null });
      log.warn("[abort-trace] turn entry", { turnCount, halted: isHalted(conversationId), aborted: signal.aborted });

      const messagesNow = conversationOf(conversationId)?.messages ?? [];
      void writeCheckpoint({
        conversationId,
        loopId,
        turnCount,
        lastMessageId: messagesNow[messagesNow.length - 1]?.id ?? "",
        status: "llm_calling",
        timestamp: Date.now(),
      }).catch(() => {});

      for (const queued of drainQueuedInputs(conversationId)) {
        if (!queued.isSystem) continue;
        chat().addMessage(conversationId, {
          id: shortId(),
          role: "user",
          content: queued.text,
          timestamp: queued.timestamp,
          loopId,
          isSystem: true,
        });
      }

      await runLifecycleHooks({ type: "turnStart", timestamp: Date.now(), conversationId, turnNumber: turnCount, maxTurns: maxTurns ?? 0, loopId });
      if (maxTurns !== undefined && turnCount > maxTurns) {
        chat().addMessage(conversationId, {
          id: shortId(),
          role: "assistant",
          content: formatMessage(getStrings().chat.maxTurnsReached, { n: maxTurns }),
          timestamp: Date.now(),
          loopId,
        });
        chat().finishStreaming(conversationId);
        chat().clearAbortController(conversationId);
        router.route({ type: "done", loopId, reason: "max_turns" });
        snapshotExecutionSteps(conversationId, loopId);
        chat().setConversationStatus(conversationId, "completed");
        result = { reason: "completed" };
        return result;
      }

      turn = {
        messageId: shortId(),
        calls: [],
        callToStep: new Map(),
        thinking: "",
        usage: null,
        firstOutputAt: null,
        stopReason: null,
      };
      const current = turn;
      lastMessageId = current.messageId;
      chat().addMessage(conversationId, {
        id: current.messageId,
        role: "assistant",
        content: "",
        timestamp: Date.now(),
        isStreaming: true,
        toolCalls: [],
        loopId,
      });
      chat().setAgentStatus("thinking");

      // Tools and the per-turn sections.
      const selection: ToolSelection = selectTools(selectionRoute(route), builtinWebSearch !== undefined, options.blockedTools, {
        userInput: text,
        computerUseEnabled: settings.computerUseEnabled === true,
        activeSkills: activeSkillRecords(conversationId),
        turnCount: turnCount - 1,
      });
      const conversation = conversationOf(conversationId);
      const perTurn: PromptSection[] = [];
      const addSection = (name: string, sectionText: string) => {
        if (sectionText !== "") perTurn.push({ name, text: sectionText, cacheable: false });
      };
      addSection("mcp-capabilities", buildMcpCapabilitiesSection(selection.tools));
      addSection(
        "active-skills",
        await buildActiveSkillsSection(conversation?.activeSkills, conversation?.activeSkillArgs, conversationId),
      );
      addSection("todos", todoSection(conversationId));
      addSection("deferred-tools", buildDeferredToolsSection(selection.deferredTools));
      addSection("relevant-memories", memoriesSection);
      let sections = mergePromptSections([...baseSections, ...perTurn]);
      let systemPrompt = joinPromptSections(sections);

      const history = (conversationOf(conversationId)?.messages ?? []).filter((m) => m.id !== current.messageId);

      // Budgets.
      const capabilities = getModelCapabilities(model);
      const budget = computeCallBudget(capabilities, {
        maxOutputTokens: settings.maxOutputTokens,
        contextWindowSize: settings.contextWindowSize,
      });
      let outputBudget = budget.outputBudget;
      const window = budget.contextWindow;
      const raised = escalateOutputBudget(outputBudget, window, resumes, escalated);
      if (raised.changed) {
        log.info("Escalating maxOutputTokens", { from: outputBudget, to: raised.budget });
        outputBudget = raised.budget;
        escalated = true;
      }
      const toolTokens = estimateToolSchemaTokens(selection.tools);
      const inputBudget = window - outputBudget;
      const total = estimateTokens(systemPrompt) + estimateMessagesTokens(history as LLMMessage[]) + toolTokens;
      chat().setContextWarningLevel(conversationId, contextWarningLevel(total, inputBudget));

      // Compression, from the third turn on.
      let context = history as LLMMessage[];
      let compressed = false;
      if (turnCount >= 3) {
        const cached = contextFromCache(context, conversation?.contextCache as Parameters<typeof contextFromCache>[1]);
        if (cached) {
          context = cached;
          compressed = true;
        } else {
          const outcome = await compressContext(context, systemPrompt, window, outputBudget, { adapter, model, apiKey, baseUrl, signal }, toolTokens);
          if (outcome.compressed) {
            const cache = makeContextCache(context, outcome.messages);
            context = outcome.messages;
            compressed = true;
            if (cache) chat().setContextCache(conversationId, cache as never);
          }
        }
      }
      context = truncateOldToolResults(context as Message[]) as LLMMessage[];
      if (compressed) {
        sections = mergePromptSections([...baseSections, ...perTurn, { name: "compression-hint", text: T.COMPRESSION_HINT, cacheable: false }]);
        systemPrompt = joinPromptSections(sections);
      }

      const percent = contextUsagePercent(estimateTokens(systemPrompt) + estimateMessagesTokens(context) + toolTokens, inputBudget);
      const prepare = async (messages: LLMMessage[]) =>
        capabilities.vision ? ((await restoreImagesForMessages(messages as Message[])) as LLMMessage[]) : messages;
      let sent = hardTruncateContext(await prepare(pruneScreenshots(context, percent)), systemPrompt, window, outputBudget, toolTokens);

      const request: ChatRequestOptions = {
        model,
        apiKey,
        systemPrompt,
        systemPromptSections: sections,
        maxTokens: outputBudget,
        signal,
        enableThinking: budget.enableThinking,
        thinkingBudget: 10_000,
        supportsVision: capabilities.vision,
      };
      if (baseUrl) request.baseUrl = baseUrl;
      if (selection.tools.length > 0) request.tools = selection.tools.map(toModelTool);
      if (builtinWebSearch) request.builtinWebSearch = builtinWebSearch;

      if (isHalted(conversationId)) {
        result = hardHalt("halt-before-llm-call");
        return result;
      }

      // The model call.
      const onEvent = (event: LLMStreamEvent) => handleStreamEvent(event, current, turnCount);
      let modelCallStarted = Date.now();
      let lastRewrite = modelCallStarted;
      const handleStreamEvent = (event: LLMStreamEvent, state: TurnState, turnNumber: number) => {
        quietly("recording the stream event", () => recordStreamEvent(event, { conversationId, loopId, turnIdx: turnNumber }));
        switch (event.type) {
          case "text": {
            markFirstOutput(state, true);
            if (chat().agentStatus !== "streaming") chat().setAgentStatus("streaming");
            chat().appendToLastMessage(conversationId, event.text, state.messageId);
            const now = Date.now();
            if (now - lastRewrite > REWRITE_INTERVAL_MS) {
              lastRewrite = now;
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
            markFirstOutput(state, true);
            collectToolCall(state, event);
            break;
          case "usage":
            state.usage = mergeUsage(state.usage, event.usage);
            chat().setCurrentUsage({ ...state.usage });
            break;
          case "done": {
            markFirstOutput(state, false);
            state.stopReason = event.stopReason;
            if (event.usage) state.usage = mergeUsage(state.usage, event.usage);
            if (event.stopReason === "tool_use" && state.calls.length > 0) {
              if (isHalted(conversationId)) log.warn("model asked for tools after a stop; not continuing", { loopId });
              else {
                continueLoop = true;
                resumes = 0;
              }
            }
            break;
          }
          case "error":
            appendText(conversationId, state.messageId, `\n\n**Error:** ${event.error}`);
            break;
        }
      };
      /** The thinking duration, once on the first output and again when the answer is done. */
      const markFirstOutput = (state: TurnState, isOutput: boolean) => {
        const now = Date.now();
        const started = chat().thinkingStartTime;
        if (isOutput) {
          if (state.firstOutputAt !== null || state.thinking === "") {
            if (state.firstOutputAt === null) state.firstOutputAt = now;
            return;
          }
          state.firstOutputAt = now;
          if (started !== null) {
            chat().updateMessageThinkingDuration(conversationId, Math.max(1, Math.round((now - started) / 1000)), state.messageId);
          }
          return;
        }
        if (state.thinking !== "" && started !== null) {
          const end = state.firstOutputAt ?? now;
          chat().updateMessageThinkingDuration(conversationId, Math.round((end - started) / 1000), state.messageId);
        }
      };
      const collectToolCall = (state: TurnState, event: Extract<LLMStreamEvent, { type: "tool_use" }>) => {
        const input = event.input !== null && typeof event.input === "object" ? event.input : {};
        if (event.name === TOOL_NAMES.REPORT_PLAN) {
          const steps = Array.isArray(input.steps) ? input.steps.filter((s): s is string => typeof s === "string") : [];
          if (steps.length > 0) {
            useExecutionStore.getState().setPlannedSteps(
              execution.id,
              steps.map((description, i) => ({ index: i + 1, description, status: "pending" as const })),
            );
          }
          state.calls.push({ id: event.id, name: event.name, input, isExecuting: true, startTime: Date.now(), hidden: true });
          return;
        }
        chat().setAgentStatus("tool-calling", event.name);
        const stepId = router.createStepForToolUse(loopId, { toolName: event.name, toolInput: input });
        if (stepId) {
          state.callToStep.set(event.id, stepId);
          const planned = useExecutionStore.getState().getExecutionByLoopId(loopId)?.plannedSteps ?? [];
          if (!planned.some((p) => p.status === "running")) {
            const next = planned.find((p) => p.status === "pending");
            if (next) {
              useExecutionStore.getState().linkPlannedStep(execution.id, next.index, stepId);
              useExecutionStore.getState().updatePlannedStepStatus(execution.id, next.index, "running");
            }
          }
        }
        state.calls.push({ id: event.id, name: event.name, input, isExecuting: true, startTime: Date.now() });
      };

      /** Before a retry: the failed attempt's text, calls and thinking go, its trace steps are closed. */
      const onRetry = (_n: number, error: LLMError, delayMs: number) => {
        if (error.code === "rate_limit") chat().setAgentStatus("rate-limited", `${Math.round(delayMs / 1000)}s`);
        flushTokenBuffer(conversationId, current.messageId);
        chat().setLastMessageContent(conversationId, "", current.messageId);
        closeAttemptSteps(current, error.message);
        current.calls = [];
        current.callToStep = new Map();
        current.thinking = "";
        delete current.thinkingSignature;
        current.usage = null;
        current.firstOutputAt = null;
        current.stopReason = null;
        continueLoop = false;
      };
      const closeAttemptSteps = (state: TurnState, reason: string) => {
        const store = useExecutionStore.getState();
        for (const stepId of state.callToStep.values()) store.setStepError(execution.id, stepId, reason);
      };

      const call = (messages: LLMMessage[]) => {
        modelCallStarted = Date.now();
        lastRewrite = modelCallStarted;
        return adapter.chat(messages, request, onEvent);
      };

      try {
        await retryLLMCall(() => call(sent), RETRY, signal, onRetry);
      } catch (error) {
        if (!(error instanceof LLMError) || error.code !== "context_too_long") throw error;
        // One recovery: compression, else the first and the last rounds.
        appendText(conversationId, current.messageId, T.CONTEXT_TOO_LONG_NOTICE);
        closeAttemptSteps(current, error.message);
        current.calls = [];
        current.callToStep = new Map();
        const outcome = await compressContext(history as LLMMessage[], systemPrompt, window, outputBudget, { adapter, model, apiKey, baseUrl, signal }, toolTokens);
        if (outcome.compressed) {
          sent = hardTruncateContext(outcome.messages, systemPrompt, window, outputBudget, toolTokens);
          log.info("Context recovered via semantic compression");
        } else {
          log.info("Attempting hard truncation recovery");
          const rounds = splitIntoRounds(history as LLMMessage[]);
          sent = rounds.length > 3 ? [...(rounds[0] ?? []), ...rounds.slice(-2).flat()] : rounds.slice(-2).flat();
        }
        sent = await prepare(sent);
        try {
          await call(sent);
        } catch (again) {
          if (again instanceof LLMError && again.code === "context_too_long") {
            log.error("Context recovery failed after both compression and truncation");
          }
          throw again;
        }
      }

      // The streamed text goes into the store now: the next turn's history is read from it.
      flushTokenBuffer(conversationId, current.messageId);
      log.warn("[llm-stream-done]", {
        stopReason: current.stopReason,
        textLength: textLengthOf(conversationId, current.messageId),
        thinkingLength: current.thinking.length,
        toolCalls: current.calls.length,
        halted: isHalted(conversationId),
        aborted: signal.aborted,
      });

      // Usage.
      if (current.usage) {
        const usage = current.usage;
        chat().updateMessageUsage(conversationId, { inputTokens: usage.inputTokens, outputTokens: usage.outputTokens }, current.messageId);
        calibrateTokenEstimate(estimateTokens(systemPrompt) + estimateMessagesTokens(sent) + toolTokens, usage.inputTokens);
        void recordTurnUsage(conversationId, model, usageSkillName(route, current.calls, conversationId), {
          inputTokens: usage.inputTokens,
          outputTokens: usage.outputTokens,
          cacheReadInputTokens: usage.cacheReadInputTokens,
          cacheCreationInputTokens: usage.cacheCreationInputTokens,
        }).catch(() => {});
      }

      // Tools.
      if (current.calls.length > 0) {
        const batch = await executeToolBatch({
          collectedToolCalls: current.calls.map(({ id, name, input, hidden }) => ({ id, name, input, ...(hidden ? { hidden } : {}) })),
          toolCallToStepId: current.callToStep,
          conversationId,
          assistantMsgId: current.messageId,
          loopId,
          abortController: controller,
          eventRouter: router,
          executionId: execution.id,
          inputValidators: selection.inputValidators,
          confirmCb,
          filePermCb,
          toolContext,
          continueLoop,
          contextUsagePercent: percent,
        });
        rewriteMessage(conversationId, current.messageId);
        if (batch.mcpChanged) announceToolChanges(conversationId, loopId, route, builtinWebSearch !== undefined, options.blockedTools, selection.tools);
      }

      if (isHalted(conversationId)) {
        result = hardHalt("halt-after-tool-batch");
        return result;
      }
      if (signal.aborted) throw signal.reason ?? timeoutError();

      // Max-tokens resume.
      if (!continueLoop && current.stopReason === "max_tokens" && current.calls.length === 0 && !isHalted(conversationId)) {
        if (resumes < MAX_TOKENS_RESUMES) {
          resumes++;
          log.info("Max output tokens recovery", { attempt: resumes, limit: MAX_TOKENS_RESUMES });
          chat().addMessage(conversationId, {
            id: shortId(),
            role: "user",
            content: T.MAX_TOKENS_RESUME,
            timestamp: Date.now(),
            loopId,
            isSystem: true,
          });
          continueLoop = true;
        } else {
          log.warn("Max output tokens recovery exhausted", { attempts: resumes });
          appendText(conversationId, current.messageId, `\n\n${T.maxTokensExhaustedText(MAX_TOKENS_RESUMES)}`);
          exhausted = true;
        }
      }

      // Input queued while the turn ran keeps the run going.
      if (!continueLoop && hasQueuedInput(conversationId) && !signal.aborted && !isHalted(conversationId)) {
        flushTokenBuffer(conversationId, current.messageId);
        useChatStore.setState((s) => {
          const m = s.conversations[conversationId]?.messages.find((x) => x.id === current.messageId);
          if (m) m.isStreaming = false;
        });
        continueLoop = true;
      }

      // Background agents of this conversation: wait for their results.
      if (!continueLoop && !isHalted(conversationId)) {
        const running = runningBackgroundAgents(conversationId);
        if (running > 0) {
          log.info("Waiting for background agents to complete", { count: running });
          chat().setAgentStatus("thinking");
          while (runningBackgroundAgents(conversationId) > 0 && !signal.aborted && !isHalted(conversationId)) {
            await sleep(BACKGROUND_POLL_MS);
          }
          if (hasQueuedInput(conversationId) && !signal.aborted && !isHalted(conversationId)) continueLoop = true;
        }
      }

      log.warn("[abort-trace] turn end", { turnCount, continueLoop, halted: isHalted(conversationId), aborted: signal.aborted });
      if (isHalted(conversationId)) {
        result = hardHalt("halt-at-turn-end");
        return result;
      }
      if (signal.aborted) throw signal.reason ?? timeoutError();
    }

    // ---------------------------------------------------------- normal end
    if (isHalted(conversationId)) {
      result = hardHalt("halt-at-turn-end");
      return result;
    }
    chat().finishStreaming(conversationId, lastMessageId || undefined);
    chat().clearAbortController(conversationId);
    const reason = exhausted ? "max_tokens_exhausted" : "end_turn";
    log.info("Agent loop ended", { turnCount, reason });
    router.route({ type: "done", loopId, reason });
    snapshotExecutionSteps(conversationId, loopId);
    await runLifecycleHooks({ type: "agentEnd", timestamp: Date.now(), conversationId, agentName: route.name, loopId, reason });
    clearActiveSkills(conversationId);
    setComputerUseInactive();
    void clearCheckpoint(conversationId).catch(() => {});
    if (exhausted) {
      chat().setConversationStatus(conversationId, "error");
      result = { reason: "error", error: T.MAX_TOKENS_EXHAUSTED_ERROR };
    } else {
      chat().setConversationStatus(conversationId, "completed");
      result = { reason: "completed" };
    }
    if (isInteractiveRun(conversationId, imContext)) {
      const workspace = workspacePath();
      callAgentService("extractMemoriesFromConversation", "memory extraction", (f) => f(conversationId, workspace));
      if (result.reason === "completed" && workspace) proposeSkill(conversationId, loopId);
    }
    notify("completed", conversationId);
    return result;
  } catch (error) {
    result = failRun(error, {
      conversationId,
      loopId,
      executionId: execution.id,
      signal,
      turn,
      router,
      cancelWatchdog,
    });
    return result;
  } finally {
    cancelWatchdog();
    rejectPendingRequests();
  }
}

// ------------------------------------------------------------ turn helpers

function positive(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.floor(value) : undefined;
}

function toModelTool(tool: ToolDefinition) {
  return { name: tool.name, description: tool.description, inputSchema: tool.inputSchema };
}

function mergeUsage(previous: TokenUsage | null, next: TokenUsage): TokenUsage {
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

function todoSection(conversationId: string): string {
  const format = agentService("formatTodoSection", "the to-do section");
  if (!format) return "";
  try {
    const text = format(conversationId);
    return typeof text === "string" ? text : "";
  } catch (error) {
    log.warn("building the to-do section failed", error);
    return "";
  }
}

function runningBackgroundAgents(conversationId: string): number {
  const list = peekAgentService("listRunningBackgroundAgents");
  if (!list) return 0;
  try {
    return list().filter((agent) => agent.conversationId === conversationId).length;
  } catch (error) {
    log.warn("listing background agents failed", error);
    return 0;
  }
}

/** Compares the tool list after an MCP change with this turn's and tells the model what changed. */
function announceToolChanges(
  conversationId: string,
  loopId: string,
  route: InputRoute,
  builtinWebSearch: boolean,
  blockedTools: string[] | undefined,
  offered: readonly ToolDefinition[],
): void {
  const now = selectTools(selectionRoute(route), builtinWebSearch, blockedTools).tools.map((t) => t.name);
  const before = new Set(offered.map((t) => t.name));
  const after = new Set(now);
  const added = now.filter((name) => !before.has(name));
  const removed = [...before].filter((name) => !after.has(name));
  if (added.length === 0 && removed.length === 0) return;
  chat().addMessage(conversationId, {
    id: shortId(),
    role: "user",
    content: T.toolsUpdatedText(added, removed),
    timestamp: Date.now(),
    loopId,
  });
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

// ------------------------------------------------------------ error paths

interface FailContext {
  conversationId: string;
  loopId: string;
  executionId: string;
  signal: AbortSignal;
  turn: TurnState | null;
  router: ExecutionEventRouter;
  cancelWatchdog(): void;
}

/** Gives every collected call of the turn that has no result yet the given text as an error. */
function interruptOpenCalls(ctx: FailContext, text: string, recordContext: boolean): void {
  const turn = ctx.turn;
  if (!turn) return;
  const message = messageById(ctx.conversationId, turn.messageId);
  const known = new Map((message?.toolCalls ?? []).map((c) => [c.id, c]));
  for (const call of turn.calls) {
    const stored = known.get(call.id);
    if (stored?.result !== undefined) continue;
    if (stored) chat().updateToolCall(ctx.conversationId, turn.messageId, call.id, text, undefined, true);
    else {
      useChatStore.setState((s) => {
        const m = s.conversations[ctx.conversationId]?.messages.find((x) => x.id === turn.messageId);
        if (!m) return;
        m.toolCalls = [...(m.toolCalls ?? []), { ...call, isExecuting: false, result: text, isError: true }];
      });
    }
    const stepId = turn.callToStep.get(call.id);
    if (stepId) useExecutionStore.getState().setStepError(ctx.executionId, stepId, text);
    if (recordContext) chat().appendToolCallContext(ctx.conversationId, ctx.loopId, { name: call.name, input: call.input, result: text });
  }
}

function failRun(error: unknown, ctx: FailContext): AgentLoopResult {
  const { conversationId, loopId, signal } = ctx;
  const halted = isHalted(conversationId);

  // The watchdog.
  if (signal.aborted && isTimeoutReason(signal.reason)) {
    const reason = messageOf(signal.reason);
    log.warn("Agent loop aborted by timeout watchdog", { loopId });
    interruptOpenCalls(ctx, T.INTERRUPTED_BY_TIMEOUT, false);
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
    ctx.router.route({ type: "error", loopId, error: reason });
    ctx.cancelWatchdog();
    return { reason: "error", error: reason };
  }

  // The user stopped the run.
  const cancelled = error instanceof LLMError && error.code === "cancelled";
  if (halted || isAbortError(error) || signal.aborted || cancelled) {
    log.error("[abort-diagnostic] isUserAbort branch entered", {
      halted,
      abortError: isAbortError(error),
      signalAborted: signal.aborted,
      cancelled,
      error: messageOf(error),
    });
    log.info("Agent loop aborted", { loopId });
    interruptOpenCalls(ctx, T.INTERRUPTED_BY_USER, true);
    unregisterAgentRun(loopId);
    clearQueuedInputs(conversationId);
    rejectPendingRequests();
    quietly("cancelling the stream", () => chat().cancelStreaming(conversationId));
    quietly("dropping the abort controller", () => chat().clearAbortController(conversationId));
    quietly("cancelling the execution", () => useExecutionStore.getState().cancelExecution(ctx.executionId));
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
      : message;
  if (ctx.turn) {
    closeOpenSteps(ctx, message);
    appendText(conversationId, ctx.turn.messageId, `\n\n**Error:** ${shown}`);
    chat().finishStreaming(conversationId, ctx.turn.messageId);
  } else {
    // A failure before the first turn still leaves its word in the conversation.
    chat().addMessage(conversationId, { id: shortId(), role: "assistant", content: `**Error:** ${shown}`, timestamp: Date.now(), loopId });
    chat().finishStreaming(conversationId);
  }
  chat().clearAbortController(conversationId);
  ctx.router.route({ type: "error", loopId, error: message });
  snapshotExecutionSteps(conversationId, loopId);
  clearActiveSkills(conversationId);
  setComputerUseInactive();
  void clearCheckpoint(conversationId).catch(() => {});
  chat().setConversationStatus(conversationId, "error");
  notify("error", conversationId);
  return { reason: "error", error: message };
}

/** Steps of the failed turn still running are closed with the failure. */
function closeOpenSteps(ctx: FailContext, reason: string): void {
  const execution = useExecutionStore.getState().getExecutionByLoopId(ctx.loopId);
  if (!execution) return;
  for (const step of execution.steps) {
    if (step.status === "running") useExecutionStore.getState().setStepError(execution.id, step.id, reason);
  }
}

// ------------------------------------------------------------ delegate runs

async function runDelegate(
  conversationId: string,
  loopId: string,
  route: InputRoute,
  router: ExecutionEventRouter,
  executionId: string,
  signal: AbortSignal,
  confirmCb: CommandConfirmCallback,
  filePermCb: FilePermissionCallback,
  imContext: ImContext | undefined,
): Promise<AgentLoopResult> {
  const agent = route.delegateAgent as AgentDefinition;
  const task = route.cleanInput;
  chat().setAgentStatus("tool-calling", TOOL_NAMES.DELEGATE_TO_AGENT, agent.name);
  const stepId = router.createStepForToolUse(loopId, {
    toolName: TOOL_NAMES.DELEGATE_TO_AGENT,
    toolInput: { agent_name: agent.name, task },
  });
  const children = new Map<string, string>();
  const onProgress = (event: { type: string; toolName?: string; toolInput?: Record<string, unknown>; result?: string; isError?: boolean; toolCallId?: string }) => {
    if (!stepId) return;
    const key = event.toolCallId ?? event.toolName ?? "";
    if (event.type === "tool-start") {
      const child = router.addChildStepToDelegate(loopId, stepId, { toolName: event.toolName ?? "", toolInput: event.toolInput ?? {} });
      if (child) children.set(key, child);
    } else if (event.type === "tool-end") {
      const child = children.get(key);
      if (child) {
        router.completeChildStep(loopId, stepId, child, event.result ?? "", event.isError === true);
        children.delete(key);
      }
    }
  };

  const run = agentService("runSubagent", "the delegation to an agent");
  const makeAbort = peekAgentService("createSubagentAbort");
  const abort = makeAbort ? makeAbort(agent.name, signal) : { signal, release: () => {} };
  try {
    if (!run) throw new Error(`Agent "${agent.name}" cannot run: sub-agents are not available`);
    const summarize = peekAgentService("summarizeForSubagent");
    const summary = summarize ? summarize(conversationId) : "";
    const text = await run({
      agent,
      task,
      ...(summary ? { parentConversationSummary: summary } : {}),
      signal: abort.signal,
      commandConfirmCallback: confirmCb,
      filePermissionCallback: filePermCb,
      onProgress,
      imContext,
    });
    abort.release();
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
      log.error("[abort-diagnostic] subagent isUserAbort branch entered", {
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
