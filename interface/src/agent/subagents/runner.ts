/**
 * The sub-agent runner: a small agent loop of its own (own prompt, tools and
 * turn limit) that works through one task and answers one text. It never
 * throws; whatever goes wrong comes back as a text beginning "Error: ".
 * It acts with its caller's rights only (`SubagentCaller`).
 */

import { errorMessage } from "../../base/errors";
import {
  compressContext,
  computeCallBudget,
  createLLMAdapter,
  hardTruncateContext,
  retryLLMCall,
  type ChatRequestOptions,
  type LLMAdapter,
  type LLMStreamEvent,
  type Message,
  type ToolCall,
  type ToolDefinition as ModelTool,
} from "../../llm";
import type { AgentDefinition, SubagentRunRequest } from "../../services/agentServices";
import { resolveAgentTarget } from "../../settings/helpers";
import { getModelCapabilities, useSettingsStore } from "../../settings/settingsStore";
import { chooseStrategy } from "../../tools/batch";
import { TOOL_NAMES } from "../../tools/common/toolNames";
import { isErrorResult, toolResultText } from "../../tools/common/resultText";
import { executeToolWithPolicy } from "../../tools/dispatch";
import { listAvailableTools } from "../../tools/registry";
import { positive } from "../loop/budget";
import type { SubagentCaller } from "./caller";
import { buildSubagentPrompt } from "./systemPrompt";

const DEFAULT_MAX_TURNS = 200;
const COMPRESS_FROM_TURN = 3;
const RETRY = { maxRetries: 2, baseDelayMs: 1000, maxDelayMs: 15000 } as const;
/** A sub-agent must not delegate further nor rewrite the assistant's persona. */
const NEVER_OFFERED: ReadonlySet<string> = new Set([TOOL_NAMES.DELEGATE_TO_AGENT, TOOL_NAMES.UPDATE_SOUL]);

export const CANCELLED_TEXT = "Error: 任务被取消";
export const NO_RESULT_TEXT = "Error: 代理未返回任何结果";
export const CALL_CANCELLED_TEXT = "[已取消]";

const FAILURE_PREFIX = "Error: ";

/** What a run's text reports as its failure (the text after "Error: "), or null when it is an answer. */
export function subagentFailure(text: string): string | null {
  return text.startsWith(FAILURE_PREFIX) ? text.slice(FAILURE_PREFIX.length) : null;
}

export type SubagentProgressEvent =
  | { type: "tool-start"; id: string; toolCallId: string; toolName: string; toolInput: Record<string, unknown> }
  | { type: "tool-end"; id: string; toolCallId: string; toolName: string; result: string; error: boolean; isError: boolean }
  | { type: "turn-complete"; turn: number; totalTurns: number };

export interface SubagentRunOptions {
  agent: AgentDefinition;
  task: string;
  context?: string | undefined;
  parentConversationSummary?: string | undefined;
  /** The rights, the workspace and the stop the run takes from the run that starts it. */
  caller: SubagentCaller;
  onProgress?: ((event: SubagentProgressEvent) => void) | undefined;
}

/** The answer of a run and how many tool calls it took; reads as its text. */
export class SubagentResult {
  constructor(
    readonly text: string,
    readonly toolCallCount: number,
  ) {}

  toString(): string {
    return this.text;
  }
}

/** What every turn of one run shares. */
interface Run {
  systemPrompt: string;
  model: string;
  apiKey: string;
  baseUrl: string | undefined;
  adapter: LLMAdapter;
  tools: ModelTool[];
  window: number;
  outputBudget: number;
  signal: AbortSignal | undefined;
  options: SubagentRunOptions;
}

interface ModelTurn {
  text: string;
  calls: ToolCall[];
  toolTurn: boolean;
}

/** Runs the agent on the task; every failure ends in an "Error: " text. */
export async function runSubagent(options: SubagentRunOptions): Promise<SubagentResult> {
  let toolCallCount = 0;
  // A run started as its caller stops is over before it asks anything.
  if (options.caller.signal?.aborted) return new SubagentResult(CANCELLED_TEXT, 0);
  try {
    const run = await prepareRun(options);
    const history: Message[] = [{ id: "sub-user-0", role: "user", content: taskText(options), timestamp: Date.now() }];
    const limit = turnLimit(options.agent);
    let answer = "";
    for (let b = 0; b < limit; b++) {
      if (run.signal?.aborted) return new SubagentResult(answer || CANCELLED_TEXT, toolCallCount);
      const turn = await callModel(run, history, b);
      if (turn.text !== "") answer = answer === "" ? turn.text : `${answer}\n\n${turn.text}`;
      if (!turn.toolTurn) break;
      toolCallCount += turn.calls.length;
      const message: Message = { id: `sub-asst-${b}`, role: "assistant", content: turn.text, timestamp: Date.now(), toolCalls: turn.calls };
      history.push(message);
      await runToolCalls(run, message, turn.calls);
      report(run, { type: "turn-complete", turn: b + 1, totalTurns: limit });
    }
    // A run cancelled while the model was still answering ends as cancelled, not as empty.
    return new SubagentResult(answer || (run.signal?.aborted ? CANCELLED_TEXT : NO_RESULT_TEXT), toolCallCount);
  } catch (error) {
    return new SubagentResult(`Error: ${errorMessage(error)}`, toolCallCount);
  }
}

/** The slot form: the run's text only. */
export async function runSubagentText(request: SubagentRunRequest): Promise<string> {
  return (await runSubagent(request)).text;
}

async function prepareRun(options: SubagentRunOptions): Promise<Run> {
  const settings = useSettingsStore.getState();
  const { modelId, provider } = resolveAgentTarget(options.agent.model, settings);
  const systemPrompt = await buildSubagentPrompt({
    agentPrompt: options.agent.systemPrompt ?? "",
    workspacePath: options.caller.workspacePath,
    parentSummary: options.parentConversationSummary,
  });
  // A sub-agent asks for no thinking, so no thinking minimum raises its budget.
  const budget = computeCallBudget({ ...getModelCapabilities(modelId), thinking: false }, {
    maxOutputTokens: settings.maxOutputTokens,
    contextWindowSize: settings.contextWindowSize,
  });
  return {
    systemPrompt,
    model: modelId,
    apiKey: provider?.apiKey ?? "",
    baseUrl: provider?.baseUrl || undefined,
    adapter: createLLMAdapter(provider?.apiFormat),
    tools: subagentTools(options.agent, options.caller.blockedTools),
    window: budget.contextWindow,
    outputBudget: budget.outputBudget,
    signal: options.caller.signal,
    options,
  };
}

function taskText(options: SubagentRunOptions): string {
  return options.context ? `${options.task}\n\n${options.context}` : options.task;
}

function turnLimit(agent: AgentDefinition): number {
  return positive(agent.maxTurns) ?? positive(useSettingsStore.getState().agentMaxTurns) ?? DEFAULT_MAX_TURNS;
}

/** The registered tools the agent may use, as the model is offered them; never one its caller may not use. */
export function subagentTools(
  agent: Pick<AgentDefinition, "tools" | "disallowedTools">,
  callerBlocked: readonly string[] = [],
): ModelTool[] {
  const allowed = agent.tools && agent.tools.length > 0 ? new Set(agent.tools) : null;
  const refused = new Set([...(agent.disallowedTools ?? []), ...callerBlocked]);
  return listAvailableTools()
    .filter((tool) => !NEVER_OFFERED.has(tool.name) && !refused.has(tool.name) && (!allowed || allowed.has(tool.name)))
    .map(({ name, description, inputSchema }) => ({ name, description, inputSchema }));
}

/** What turn b sends: from the third turn on a compressed copy when it pays, always cut to the window. */
async function turnMessages(run: Run, history: Message[], b: number, window: number, outputBudget: number): Promise<Message[]> {
  let messages = history;
  if (b >= COMPRESS_FROM_TURN) {
    const target = { adapter: run.adapter, model: run.model, apiKey: run.apiKey, baseUrl: run.baseUrl, signal: run.signal };
    const outcome = await compressContext(history, run.systemPrompt, window, outputBudget, target);
    if (outcome.compressed) messages = outcome.messages;
  }
  return hardTruncateContext(messages, run.systemPrompt, window, outputBudget);
}

async function callModel(run: Run, history: Message[], b: number): Promise<ModelTurn> {
  const { window, outputBudget } = run;
  const sent = await turnMessages(run, history, b, window, outputBudget);
  const request: ChatRequestOptions = {
    model: run.model,
    apiKey: run.apiKey,
    systemPrompt: run.systemPrompt,
    maxTokens: outputBudget,
    supportsVision: false,
  };
  if (run.baseUrl) request.baseUrl = run.baseUrl;
  if (run.tools.length > 0) request.tools = run.tools;
  if (run.signal) request.signal = run.signal;

  const turn: ModelTurn = { text: "", calls: [], toolTurn: false };
  const onEvent = (event: LLMStreamEvent) => {
    if (event.type === "text") turn.text += event.text;
    else if (event.type === "tool_use") {
      const input = event.input !== null && typeof event.input === "object" ? event.input : {};
      turn.calls.push({ id: event.id, name: event.name, input });
      report(run, { type: "tool-start", id: event.id, toolCallId: event.id, toolName: event.name, toolInput: input });
    } else if (event.type === "done") turn.toolTurn = event.stopReason === "tool_use" && turn.calls.length > 0;
  };
  await retryLLMCall(
    () => {
      // A retried call starts the turn over.
      Object.assign(turn, { text: "", calls: [], toolTurn: false });
      return run.adapter.chat(sent, request, onEvent);
    },
    RETRY,
    run.signal,
  );
  return turn;
}

/**
 * Runs the turn's calls, at once unless the computer is driven or all are
 * shell commands (then one after another), and writes their results into the
 * assistant message.
 */
async function runToolCalls(run: Run, message: Message, calls: ToolCall[]): Promise<void> {
  let results: Array<{ text: string; failed: boolean }>;
  if (chooseStrategy(calls) === "parallel") results = await Promise.all(calls.map((call) => runToolCall(run, call)));
  else {
    results = [];
    for (const call of calls) results.push(await runToolCall(run, call));
  }
  message.toolCallsForContext = calls.map((call, i) => {
    const { text, failed } = results[i]!;
    call.result = text;
    call.isError = failed;
    return { id: call.id, name: call.name, input: call.input, result: text, isError: failed };
  });
}

async function runToolCall(run: Run, call: ToolCall): Promise<{ text: string; failed: boolean }> {
  let text: string;
  let failed = false;
  if (run.signal?.aborted) text = CALL_CANCELLED_TEXT;
  // The model may name any registered tool; only the offered ones may run.
  else if (!run.tools.some((tool) => tool.name === call.name)) {
    text = `Error: tool "${call.name}" is not available to this agent`;
    failed = true;
  } else {
    try {
      const { caller } = run.options;
      const { commandConfirmCallback, filePermissionCallback, workspacePath } = caller;
      const result = await executeToolWithPolicy(call.name, call.input, commandConfirmCallback, filePermissionCallback, {
        workspacePath,
        caller,
        // What the tool does for a conversation (a workspace asked for, a memory noted) is its caller's.
        ...(caller.conversationId !== undefined ? { conversationId: caller.conversationId } : {}),
      });
      text = toolResultText(result);
    } catch (error) {
      text = `Error: ${errorMessage(error)}`;
      failed = true;
    }
  }
  failed ||= isErrorResult(text);
  report(run, { type: "tool-end", id: call.id, toolCallId: call.id, toolName: call.name, result: text, error: failed, isError: failed });
  return { text, failed };
}

/** A listener's failure does not end the run. */
function report(run: Run, event: SubagentProgressEvent): void {
  try {
    run.options.onProgress?.(event);
  } catch {
    // the run goes on without that listener's view of it
  }
}
