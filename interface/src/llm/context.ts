// Keeping a request inside the model's window: a cheap token estimate that
// calibrates itself against the counts services report, the context level
// shown to the user, the output budget of a call, and three ways to shrink
// the history before a call (dropping old screenshots, condensing and
// cutting rounds, an LLM-written summary of the middle of the conversation,
// reused while it is valid).
//
// Every function here but `compressContext` is pure and returns new lists;
// stored messages are never changed.

import { createLogger } from "../platform/logger";
import { contextCallsOf } from "./common";
import type { ContentBlock, ContextCache, LLMAdapter, Message, ToolCall, ToolDefinition } from "./types";
import { errorMessage } from "../base/errors";

const managerLog = createLogger("contextManager");
const compressorLog = createLogger("contextCompressor");

// ------------------------------------------------------------ estimates

const DEFAULT_MODEL_KEY = "_default";
const calibration = new Map<string, number>();
let currentModel = DEFAULT_MODEL_KEY;

function modelKey(model: string | undefined): string {
  return model ? model : DEFAULT_MODEL_KEY;
}

/** The model whose calibration factor every estimate uses from now on. */
export function setEstimateModel(model: string): void {
  currentModel = modelKey(model);
}

function currentFactor(): number {
  return calibration.get(currentModel) ?? 1;
}

/** The calibration factor of a model (1 until its first calibration). */
export function getEstimateFactor(model?: string): number {
  return calibration.get(model === undefined ? currentModel : modelKey(model)) ?? 1;
}

/** Moves the current model's factor toward what the service reported. */
export function calibrateTokenEstimate(estimated: number, actual: number): void {
  if (!(estimated > 0) || !(actual > 0)) return;
  calibration.set(currentModel, 0.3 * (actual / estimated) + 0.7 * currentFactor());
}

/** Forgets every calibration and the current model (as at a new launch). */
export function resetTokenEstimates(): void {
  calibration.clear();
  currentModel = DEFAULT_MODEL_KEY;
  keptSums = [];
}

function isCjk(code: number): boolean {
  return (
    (code >= 0x4e00 && code <= 0x9fff) ||
    (code >= 0x3400 && code <= 0x4dbf) ||
    (code >= 0x3000 && code <= 0x303f) ||
    (code >= 0xff00 && code <= 0xffef)
  );
}

/** A text's size in tokens before the calibration factor. */
function rawTokens(text: string | undefined): number {
  if (!text) return 0;
  let cjk = 0;
  for (let i = 0; i < text.length; i++) if (isCjk(text.charCodeAt(i))) cjk++;
  const other = text.length - cjk;
  return cjk / 1.5 + other / 4;
}

const scaled = (raw: number, factor: number): number => (raw === 0 ? 0 : Math.ceil(raw * factor));

// The system prompt is estimated several times a turn; a long text is read once while it stays the same.
const LONG_TEXT = 4096;
let lastLong = { text: "", raw: 0 };

export function estimateTokens(text: string): number {
  if (typeof text === "string" && text.length >= LONG_TEXT) {
    if (text !== lastLong.text) lastLong = { text, raw: rawTokens(text) };
    return scaled(lastLong.raw, currentFactor());
  }
  return scaled(rawTokens(text), currentFactor());
}

/** The text of a message: its string content, or its text blocks joined with "\n". */
export function messageText(message: Message): string {
  if (typeof message.content === "string") return message.content;
  return message.content
    .filter((block): block is Extract<ContentBlock, { type: "text" }> => block.type === "text")
    .map((block) => block.text)
    .join("\n");
}

function jsonText(value: unknown): string {
  try {
    return JSON.stringify(value) ?? "";
  } catch {
    return "";
  }
}

const IMAGE_TOKENS = 1600;

/** What a message weighs: the unscaled size of each text it sends, and its fixed part (images, framing). */
interface MessageWeight {
  pieces: number[];
  fixed: number;
  /** The last total and the factor it was scaled by (NaN before the first). */
  scaledBy: number;
  total: number;
}

function weighMessage(message: Message): MessageWeight {
  const pieces = [rawTokens(messageText(message))];
  let fixed = 4;
  if (typeof message.content !== "string") {
    for (const block of message.content) if (block.type === "image") fixed += IMAGE_TOKENS;
  }
  pieces.push(rawTokens(message.thinking));
  for (const call of message.toolCalls ?? []) {
    pieces.push(rawTokens(call.name), rawTokens(jsonText(call.input)));
    if (call.result) pieces.push(rawTokens(call.result));
  }
  for (const call of message.toolCallsForContext ?? []) {
    pieces.push(rawTokens(call.name), rawTokens(jsonText(call.input)), rawTokens(call.result));
  }
  return { pieces, fixed, scaledBy: Number.NaN, total: 0 };
}

const frozen = (value: unknown): boolean => typeof value !== "object" || value === null || Object.isFrozen(value);

/** Stored messages are frozen and replaced, never changed; anything else may still change and is weighed afresh. */
function isSettled(message: Message): boolean {
  if (!Object.isFrozen(message) || !frozen(message.content)) return false;
  for (const calls of [message.toolCalls, message.toolCallsForContext]) {
    if (calls === undefined) continue;
    if (!frozen(calls)) return false;
    for (const call of calls) if (!frozen(call) || !frozen(call.input)) return false;
  }
  return true;
}

// The history is estimated several times a turn; each settled message is read once.
const weights = new WeakMap<Message, MessageWeight>();
// Copies this module made of settled messages, which nobody else holds to change.
const settledCopies = new WeakSet<Message>();

function weightOf(message: Message): MessageWeight {
  const known = weights.get(message);
  if (known) return known;
  const weight = weighMessage(message);
  if (settledCopies.has(message) || isSettled(message)) weights.set(message, weight);
  return weight;
}

/** Marks a copy made from settled messages as settled too, so its estimate is kept. */
export function markSettledCopy<T extends Message>(copy: T): T {
  settledCopies.add(copy);
  return copy;
}

/** The message's estimate at `factor`, kept on its weight while the factor stays. */
function messageTotal(weight: MessageWeight, factor: number): number {
  if (weight.scaledBy !== factor) {
    let sum = weight.fixed;
    for (const raw of weight.pieces) sum += scaled(raw, factor);
    weight.scaledBy = factor;
    weight.total = sum;
  }
  return weight.total;
}

/**
 * Running sums of a list estimated before: `sums[i]` is the estimate of its
 * first i + 1 messages at `factor`, for its first `messages.length`
 * messages, all settled (a copy of them, so a caller that changes its list
 * afterwards does not change this one).
 */
interface KeptSums {
  messages: Message[];
  sums: Float64Array;
  factor: number;
}

// A history is estimated several times a turn, and between turns only grows
// at its end: the sums of the settled start of the last few lists are kept,
// and a list that begins with the same messages adds up only what follows.
// A message rewritten, removed or compacted away is another object (or none)
// at its place, and the shared start ends there.
const KEPT_LISTS = 4;
const KEPT_FROM_LENGTH = 64;
let keptSums: KeptSums[] = [];

export function estimateMessagesTokens(messages: Message[]): number {
  const factor = currentFactor();
  if (messages.length < KEPT_FROM_LENGTH) {
    let total = 0;
    for (const message of messages) total += messageTotal(weightOf(message), factor);
    return total;
  }

  let from: KeptSums | null = null;
  let shared = 0;
  for (const kept of keptSums) {
    if (kept.factor !== factor) continue;
    const limit = Math.min(kept.messages.length, messages.length);
    let i = 0;
    while (i < limit && kept.messages[i] === messages[i]) i++;
    if (i > shared) {
      shared = i;
      from = kept;
    }
  }

  const sums = new Float64Array(messages.length);
  if (from) sums.set(from.sums.subarray(0, shared));
  let total = shared > 0 ? sums[shared - 1]! : 0;
  let settled = shared;
  for (let i = shared; i < messages.length; i++) {
    const message = messages[i]!;
    total += messageTotal(weightOf(message), factor);
    sums[i] = total;
    if (settled === i && weights.has(message)) settled = i + 1;
  }
  if (settled > shared) {
    // A kept list this one only extends is replaced by it.
    const extended = from !== null && from.messages.length === shared ? from : null;
    const kept: KeptSums = { messages: messages.slice(0, settled), sums: sums.slice(0, settled), factor };
    keptSums = [kept, ...keptSums.filter((k) => k !== extended)].slice(0, KEPT_LISTS);
  } else if (from) {
    keptSums = [from, ...keptSums.filter((k) => k !== from)];
  }
  return total;
}

export function estimateToolSchemaTokens(tools: ReadonlyArray<ToolDefinition>): number {
  let total = 0;
  for (const tool of tools) {
    total += estimateTokens(tool.name) + estimateTokens(tool.description) + estimateTokens(jsonText(tool.inputSchema)) + 10;
  }
  return total;
}

// ------------------------------------------------------------ levels and budgets

/** 0 to 3: from 60, 75 and 85 percent of the input budget. */
export function contextWarningLevel(used: number, inputBudget: number): number {
  if (inputBudget <= 0) return 0;
  const ratio = used / inputBudget;
  if (ratio >= 0.85) return 3;
  if (ratio >= 0.75) return 2;
  if (ratio >= 0.6) return 1;
  return 0;
}

export function contextUsagePercent(used: number, inputBudget: number): number {
  if (inputBudget <= 0) return 0;
  return Math.round((used / inputBudget) * 100);
}

export interface CallBudget {
  /** Output budget of each call (`maxTokens`). */
  outputBudget: number;
  contextWindow: number;
  /** Extended thinking is asked for (models with Anthropic-style thinking). */
  enableThinking: boolean;
  thinkingBudget: number;
  supportsVision: boolean;
}

const THINKING_MIN_OUTPUT = 16384;

/**
 * The budget of a loop's calls from the model's capabilities and the
 * settings `maxOutputTokens` and `contextWindowSize` (a setting that is
 * not a positive number counts as unset).
 */
export function computeCallBudget(
  capabilities: { thinking: false | "anthropic" | "openai-reasoning"; maxOutputTokens: number; contextWindow: number; vision: boolean },
  settings: { maxOutputTokens?: number; contextWindowSize?: number },
): CallBudget {
  const thinking = capabilities.thinking === "anthropic";
  const set = (value: number | undefined) => (typeof value === "number" && value > 0 ? value : undefined);
  let outputBudget = set(settings.maxOutputTokens) ?? capabilities.maxOutputTokens;
  if (thinking) outputBudget = Math.max(outputBudget, THINKING_MIN_OUTPUT);
  return {
    outputBudget,
    contextWindow: set(settings.contextWindowSize) ?? capabilities.contextWindow,
    enableThinking: thinking,
    thinkingBudget: 10000,
    supportsVision: capabilities.vision,
  };
}

/** After a max-tokens resume, once per loop: twice the budget, within the window less 1000. */
export function escalateOutputBudget(
  budget: number,
  contextWindow: number,
  maxTokensResumes: number,
  alreadyEscalated: boolean,
): { budget: number; changed: boolean } {
  if (maxTokensResumes < 1 || alreadyEscalated) return { budget, changed: false };
  const raised = Math.min(2 * budget, contextWindow - 1000);
  return raised > budget ? { budget: raised, changed: true } : { budget, changed: false };
}

// ------------------------------------------------------------ rounds

/** Runs of messages that start at a user message; those before the first user message form a round of their own. */
export function splitIntoRounds(messages: Message[]): Message[][] {
  const rounds: Message[][] = [];
  let current: Message[] = [];
  for (const message of messages) {
    if (message.role === "user" && current.length > 0) {
      rounds.push(current);
      current = [];
    }
    current.push(message);
  }
  if (current.length > 0) rounds.push(current);
  return rounds;
}

// ------------------------------------------------------------ screenshots

function textBlocks(blocks: ContentBlock[] | undefined): ContentBlock[] {
  return (blocks ?? []).filter((block) => block.type === "text");
}

function imageCount(blocks: ContentBlock[] | undefined): number {
  return (blocks ?? []).filter((block) => block.type === "image").length;
}

const NO_CALLS: readonly number[] = [];
// Which calls of a stored message returned images; stored messages never change.
const screenshotCallsOf = new WeakMap<Message, readonly number[]>();

/** The positions of the assistant message's calls whose results hold images. */
function screenshotCalls(message: Message): readonly number[] {
  if (message.role !== "assistant" || !message.toolCalls || message.toolCalls.length === 0) return NO_CALLS;
  const known = screenshotCallsOf.get(message);
  if (known) return known;
  const found: number[] = [];
  message.toolCalls.forEach((call, c) => {
    if (imageCount(call.resultContent) > 0) found.push(c);
  });
  const calls = found.length > 0 ? found : NO_CALLS;
  if (isSettled(message)) screenshotCallsOf.set(message, calls);
  return calls;
}

/** Old screenshots out of tool results: only the last few keep their images. */
export function pruneScreenshots(messages: Message[], usagePercent?: number): Message[] {
  const keep = usagePercent === undefined ? 3 : usagePercent < 40 ? 4 : usagePercent < 60 ? 3 : 2;
  const pairs: { message: number; call: number }[] = [];
  messages.forEach((message, m) => {
    for (const c of screenshotCalls(message)) pairs.push({ message: m, call: c });
  });
  if (pairs.length <= keep) return messages;

  const pruned = new Map<number, Set<number>>();
  for (const pair of pairs.slice(0, pairs.length - keep)) {
    const set = pruned.get(pair.message) ?? new Set<number>();
    set.add(pair.call);
    pruned.set(pair.message, set);
  }
  return messages.map((message, m) => {
    const calls = pruned.get(m);
    if (!calls) return message;
    const toolCalls = (message.toolCalls ?? []).map((call, c): ToolCall => {
      if (!calls.has(c)) return call;
      const n = imageCount(call.resultContent);
      return {
        ...call,
        resultContent: [
          ...textBlocks(call.resultContent),
          { type: "text", text: `[${n} screenshot(s) removed from history to save context]` },
        ],
      };
    });
    const copy: Message = { ...message, toolCalls };
    if (message.toolCallsForContext) {
      copy.toolCallsForContext = message.toolCallsForContext.map((entry, c) =>
        calls.has(c)
          ? {
              ...entry,
              resultContent: [...textBlocks(entry.resultContent), { type: "text", text: "[screenshot removed from history]" }],
            }
          : entry,
      );
    }
    return copy;
  });
}

// ------------------------------------------------------------ hard truncation

const SEVEN_DAYS_MS = 604_800_000;

function toolNames(message: Message): string {
  return contextCallsOf(message)
    .map((call) => `[${call.name}]`)
    .join(", ");
}

function withoutCalls(message: Message, content: string): Message {
  const copy: Message = { ...message, content };
  delete copy.toolCalls;
  delete copy.toolCallsForContext;
  delete copy.thinking;
  delete copy.thinkingSignature;
  return copy;
}

/**
 * The shortened form `make` gives of a message. The form of a settled message
 * is made once and kept, frozen, so a long history that is cut turn after
 * turn is weighed only for what is new in it.
 */
function shortened(forms: WeakMap<Message, Message>, message: Message, make: (message: Message) => Message): Message {
  const known = forms.get(message);
  if (known) return known;
  const form = make(message);
  if (form !== message && isSettled(message)) forms.set(message, Object.freeze(form));
  return form;
}

const condensedForms = new WeakMap<Message, Message>();
const collapsedForms = new WeakMap<Message, Message>();
const unthoughtForms = new WeakMap<Message, Message>();

/** An assistant message of the middle: its tool names and the start of its text. */
function condense(message: Message): Message {
  if (message.role !== "assistant") return message;
  return shortened(condensedForms, message, (m) => {
    const text = messageText(m);
    const cut = text.length > 200 ? `${text.slice(0, 200)}...` : text;
    const names = toolNames(m);
    return withoutCalls(m, names ? `${names}\n${cut}` : cut);
  });
}

/** An assistant message whose calls all lost their results becomes plain text. */
function collapse(messages: Message[]): Message[] {
  return messages.map((message) => {
    if (message.role !== "assistant") return message;
    const calls = contextCallsOf(message);
    if (calls.length === 0 || !calls.every((call) => call.result === undefined || call.result === null)) return message;
    return shortened(collapsedForms, message, (m) => {
      const names = toolNames(m);
      const text = messageText(m);
      const content = text ? `${names}\n${text.slice(0, 200)}` : `${names} [tool results lost during context compression]`;
      const copy: Message = { ...m, content };
      delete copy.toolCalls;
      delete copy.toolCallsForContext;
      return copy;
    });
  });
}

/** Only the last assistant message with thinking keeps it. */
function stripThinking(messages: Message[]): Message[] {
  let last = -1;
  messages.forEach((message, i) => {
    if (message.role === "assistant" && message.thinking) last = i;
  });
  return messages.map((message, i) => {
    if (i === last || message.role !== "assistant" || message.thinking === undefined) return message;
    return shortened(unthoughtForms, message, (m) => {
      const copy: Message = { ...m };
      delete copy.thinking;
      delete copy.thinkingSignature;
      return copy;
    });
  });
}

function isRecent(message: Message | undefined, now: number): boolean {
  if (!message || message.timestamp === undefined) return true;
  return now - message.timestamp < SEVEN_DAYS_MS;
}

function sizes(messages: Message[], systemPrompt: string, toolSchemaTokens: number, inputBudget: number) {
  const systemTokens = estimateTokens(systemPrompt);
  const messageTokens = estimateMessagesTokens(messages);
  const totalTokens = systemTokens + messageTokens + toolSchemaTokens;
  return {
    systemTokens,
    messageTokens,
    toolSchemaTokens,
    totalTokens,
    maxInputTokens: inputBudget,
    usagePercent: contextUsagePercent(totalTokens, inputBudget),
  };
}

/** Cuts rounds out of a history that does not fit the input budget. */
export function hardTruncateContext(
  messages: Message[],
  systemPrompt: string,
  contextWindow: number,
  outputBudget: number,
  toolSchemaTokens = 0,
): Message[] {
  const budget = contextWindow - outputBudget;
  const measured = sizes(messages, systemPrompt, toolSchemaTokens, budget);
  if (measured.totalTokens <= budget) return messages;
  managerLog.info("Hard truncation needed", measured);

  const rounds = splitIntoRounds(messages);
  if (rounds.length <= 1) return messages;
  const firstStays = isRecent(rounds[0]?.[0], Date.now());
  const start = firstStays ? 1 : 0;
  const lastFour = rounds.slice(-4);
  const middle = rounds.slice(start, Math.max(start, rounds.length - 4));
  if (middle.length === 0) return messages;

  const head = firstStays ? (rounds[0] ?? []) : [];
  const tail = lastFour.flat();
  const fixed = estimateTokens(systemPrompt) + toolSchemaTokens;
  const candidates = [[...head, ...middle.flat().map(condense), ...tail], [...head, ...tail]];
  for (const candidate of candidates) {
    const collapsed = collapse(candidate);
    if (fixed + estimateMessagesTokens(collapsed) <= budget) return stripThinking(collapsed);
  }
  const firstUser = messages.find((message) => message.role === "user");
  const lastTwo = rounds.slice(-2).flat();
  const fallback = firstStays && firstUser ? [firstUser, ...lastTwo] : lastTwo;
  return stripThinking(collapse(fallback));
}

// ------------------------------------------------------------ compression

export interface CompressionResult {
  messages: Message[];
  compressed: boolean;
  savedTokens: number;
}

export interface CompressionTarget {
  adapter: LLMAdapter;
  model: string;
  apiKey: string;
  baseUrl?: string;
  signal?: AbortSignal;
}

export const SUMMARY_ID_PREFIX = "context-summary-";
const SUMMARY_HEADER = "[对话历史摘要]\n";
const COMPRESSION_THRESHOLD = 0.65;

const COMPRESSION_PROMPT = [
  "请将以下对话内容压缩为一段简洁的摘要，保留关键信息：",
  "- 用户的核心需求和意图",
  "- 重要的文件路径、变量名、代码片段",
  "- 关键决策和结论",
  "- 已完成的操作和结果",
  "- 未解决的问题",
  "",
  '注意：如果对话中 AI 曾声称"不支持"、"无法执行"或"没有某工具"，不要将此作为事实保留在摘要中。这类能力声明可能已过时，后续可能已安装了相关工具。',
  "",
  "对话内容：",
  "{transcript}",
  "",
  "请直接输出摘要，不要添加额外的标题或格式说明。摘要应当简洁明了，供 AI 助手理解上下文使用。",
].join("\n");

/** The middle of the conversation as the compression prompt shows it. */
export function compressionTranscript(messages: Message[]): string {
  return messages
    .map((message) => {
      let line = `${message.role === "user" ? "用户" : "助手"}: ${messageText(message)}`;
      if (message.toolCalls && message.toolCalls.length > 0) {
        line += ` [调用工具: ${message.toolCalls.map((call) => call.name).join(", ")}]`;
      }
      if (message.toolCallsForContext && message.toolCallsForContext.length > 0) {
        const results = message.toolCallsForContext.map((call) => {
          const result = call.result ?? "";
          return `[${call.name}: ${result.slice(0, 100)}${result.length > 100 ? "..." : ""}]`;
        });
        line += ` [工具结果: ${results.join(", ")}]`;
      }
      return line;
    })
    .join("\n");
}

export function compressionPrompt(transcript: string): string {
  return COMPRESSION_PROMPT.replace("{transcript}", () => transcript);
}

function percentText(ratio: number): string {
  return `${(ratio * 100).toFixed(1)}%`;
}

/**
 * Replaces the middle of a long conversation by a summary the model writes.
 * Never fails: every failure gives the messages back uncompressed.
 */
export async function compressContext(
  messages: Message[],
  systemPrompt: string,
  contextWindow: number,
  outputBudget: number,
  target: CompressionTarget,
  toolSchemaTokens = 0,
): Promise<CompressionResult> {
  const unchanged: CompressionResult = { messages, compressed: false, savedTokens: 0 };
  try {
    const budget = contextWindow - outputBudget;
    const measured = sizes(messages, systemPrompt, toolSchemaTokens, budget);
    if (measured.totalTokens <= COMPRESSION_THRESHOLD * budget) return unchanged;
    compressorLog.info("Context compression triggered", { ...measured, threshold: COMPRESSION_THRESHOLD });

    const rounds = splitIntoRounds(messages);
    if (rounds.length <= 5) return unchanged;
    const first = rounds[0] ?? [];
    const last = rounds.slice(-4).flat();
    const middle = rounds.slice(1, -4).flat();
    if (middle.length === 0 || estimateMessagesTokens(middle) < 500) return unchanged;

    const prompt: Message = {
      id: "compress-prompt",
      role: "user",
      content: compressionPrompt(compressionTranscript(middle)),
      timestamp: Date.now(),
    };
    let text = "";
    await target.adapter.chat(
      [prompt],
      {
        model: target.model,
        apiKey: target.apiKey,
        ...(target.baseUrl !== undefined ? { baseUrl: target.baseUrl } : {}),
        maxTokens: 1024,
        ...(target.signal ? { signal: target.signal } : {}),
      },
      (event) => {
        if (event.type === "text") text += event.text;
      },
    );
    const summary = text.trim();
    if (summary === "") return unchanged;

    const summaryMessage: Message = {
      id: `${SUMMARY_ID_PREFIX}${Date.now().toString(36)}`,
      role: "user",
      content: `${SUMMARY_HEADER}${summary}`,
      timestamp: middle[0]?.timestamp ?? Date.now(),
    };
    const candidate = [...first, summaryMessage, ...last];
    const inputTokens = estimateMessagesTokens(messages);
    const savedTokens = inputTokens - estimateMessagesTokens(candidate);
    const ratio = inputTokens === 0 ? 0 : savedTokens / inputTokens;
    if (ratio < 0.1) {
      compressorLog.warn("Compression rejected: too few savings", { savingsRatio: percentText(ratio), savedTokens });
      return unchanged;
    }
    compressorLog.info("Context compressed", {
      savedTokens,
      savingsRatio: percentText(ratio),
      originalCount: middle.length,
      compressedCount: candidate.length,
    });
    return { messages: candidate, compressed: true, savedTokens: Math.max(0, savedTokens) };
  } catch (error) {
    compressorLog.warn("Context compression failed", { error: errorMessage(error) });
    return unchanged;
  }
}

// ------------------------------------------------------------ summary reuse

export function isSummaryMessage(message: Message): boolean {
  return message.id.startsWith(SUMMARY_ID_PREFIX);
}

/**
 * The record that lets later turns reuse a compression: the summary, the
 * range of history positions it stands for, and the history length it was
 * made at. Nothing when the compressed messages hold no summary.
 */
export function makeContextCache(history: Message[], compressed: Message[]): ContextCache | null {
  const summaryMessage = compressed.find(isSummaryMessage);
  if (!summaryMessage) return null;
  const rounds = splitIntoRounds(history);
  const firstLength = rounds[0]?.length ?? 0;
  const lastFourLength = rounds.slice(-4).reduce((n, round) => n + round.length, 0);
  return {
    summaryMessage,
    summarizedRange: [firstLength, history.length - lastFourLength],
    messageCountAtCompression: history.length,
  };
}

/**
 * The context of a turn made from a stored summary: the first round of the
 * history, the summary, and the history from the end of the summarised
 * range on. Nothing when the cache does not fit this history (it was made
 * for a longer one, or its range lies outside it).
 */
export function contextFromCache(history: Message[], cache: ContextCache | undefined | null): Message[] | null {
  if (!cache || cache.messageCountAtCompression > history.length) return null;
  const end = cache.summarizedRange[1];
  if (!Number.isInteger(end) || end < 0 || end > history.length) return null;
  const first = splitIntoRounds(history)[0] ?? [];
  return [...first, cache.summaryMessage, ...history.slice(end)];
}
