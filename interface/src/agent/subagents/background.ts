/**
 * The registry of sub-agents running in the background of a conversation:
 * at most five at a time in one conversation. When one ends, its outcome
 * goes to its conversation as queued system input, marked as an
 * `<agent-result>` block, which the agent loop hands to the model; the entry
 * stays 30 s for the conversation's bar, then goes. Memory only.
 */

import type { Conversation } from "../../chat/store/types";
import { randomBase36 } from "../../base/utils";
import { createLogger } from "../../platform/logger";
import { queueUserInput } from "../../tools/queuedInput";

const log = createLogger("BackgroundAgentRegistry");

export const MAX_BACKGROUND_AGENTS = 5;
const EVICT_AFTER_MS = 30_000;
const RESULT_LIMIT = 3000;

export interface BackgroundAgentTask {
  taskId: string;
  agentName: string;
  task: string;
  status: "running" | "completed" | "error";
  /** ms */
  startTime: number;
  /** ms; set once it has ended. */
  endTime?: number;
  conversationId: string;
  subagentId: string;
  result?: string;
  error?: string;
  /** The tool it started last. */
  currentActivity?: string;
  toolCallCount: number;
}

const tasks = new Map<string, BackgroundAgentTask>();
const evictions = new Map<string, ReturnType<typeof setTimeout>>();
const listeners = new Set<() => void>();
let version = 0;
let conversationsProvider: (() => Record<string, Conversation>) | null = null;

export function newBackgroundTaskId(now = Date.now()): string {
  return `bg-${now.toString(36)}-${randomBase36(4)}`;
}

function changed(): void {
  version += 1;
  for (const listener of [...listeners]) {
    try {
      listener();
    } catch (error) {
      log.warn("a background-agent listener failed", error);
    }
  }
}

export function setConversationsProvider(provider: () => Record<string, Conversation>): void {
  conversationsProvider = provider;
}

function conversationLoaded(conversationId: string): boolean {
  if (!conversationsProvider) return true;
  try {
    return Object.hasOwn(conversationsProvider(), conversationId);
  } catch {
    return true;
  }
}

/** Adds a running task; one without a conversation is refused (false). */
export function registerBackgroundAgent(task: Omit<BackgroundAgentTask, "status" | "toolCallCount"> & Partial<BackgroundAgentTask>): boolean {
  if (!task.conversationId) {
    log.warn("[BackgroundAgentRegistry] Cannot register agent without conversationId:", task.taskId);
    return false;
  }
  tasks.set(task.taskId, { toolCallCount: 0, ...task, status: "running" });
  changed();
  return true;
}

export function updateBackgroundAgentActivity(taskId: string, toolName: string, toolCallCount: number): void {
  const task = tasks.get(taskId);
  if (!task || task.status !== "running") return;
  tasks.set(taskId, { ...task, currentActivity: toolName, toolCallCount });
  changed();
}

/**
 * The marks that open and close a result, written so that a result cannot
 * hold one: "<agent-result" and "</agent-result" inside become "&lt;…".
 */
export function escapeAgentResultMarks(text: string): string {
  return text.replace(/<(\/?)(agent-result)/gi, "&lt;$1$2");
}

/** An agent's name (a file's, so outside input) as an attribute value: it cannot close the quotes or open a mark. */
function attributeText(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");
}

function cutResult(text: string): string {
  if (text.length <= RESULT_LIMIT) return text;
  return `${text.slice(0, RESULT_LIMIT)}\n...(结果已截断，完整内容共 ${text.length} 字符)`;
}

function completedBlock(task: BackgroundAgentTask, result: string): string {
  const seconds = Math.round(((task.endTime ?? Date.now()) - task.startTime) / 1000);
  const name = attributeText(task.agentName);
  return [
    `<agent-result task-id="${task.taskId}" agent="${name}" status="completed">`,
    `<summary>代理 "${name}" 已完成任务，耗时 ${seconds}s，调用 ${task.toolCallCount} 次工具</summary>`,
    "<result>",
    escapeAgentResultMarks(cutResult(result)),
    "</result>",
    "</agent-result>",
  ].join("\n");
}

function errorBlock(task: BackgroundAgentTask, error: string): string {
  return [`<agent-result task-id="${task.taskId}" agent="${attributeText(task.agentName)}" status="error">`, `Error: ${escapeAgentResultMarks(error)}`, "</agent-result>"].join("\n");
}

function scheduleEviction(taskId: string): void {
  const previous = evictions.get(taskId);
  if (previous !== undefined) clearTimeout(previous);
  evictions.set(
    taskId,
    setTimeout(() => {
      evictions.delete(taskId);
      const task = tasks.get(taskId);
      if (task && task.status !== "running") {
        tasks.delete(taskId);
        changed();
      }
    }, EVICT_AFTER_MS),
  );
}

/**
 * Ends a task. `deliver` false ends it without a word to its conversation
 * (a stopped one: the stop already emptied what waits for the model).
 */
function settle(taskId: string, outcome: { result: string } | { error: string }, deliver: boolean): void {
  const task = tasks.get(taskId);
  if (!task || task.status !== "running") return;
  const ended: BackgroundAgentTask = { ...task, endTime: Date.now(), ...("result" in outcome ? { status: "completed", result: outcome.result } : { status: "error", error: outcome.error }) };
  tasks.set(taskId, ended);
  changed();
  scheduleEviction(taskId);
  if (!deliver) return;
  if (!conversationLoaded(task.conversationId)) {
    const what = "result" in outcome ? "result" : "error";
    log.warn(`[BackgroundAgentRegistry] Conversation ${task.conversationId} no longer exists, discarding ${what} for agent ${taskId}`);
    return;
  }
  const block = "result" in outcome ? completedBlock(ended, outcome.result) : errorBlock(ended, outcome.error);
  queueUserInput(task.conversationId, block, true);
}

export function completeBackgroundAgent(taskId: string, result: string): void {
  settle(taskId, { result }, true);
}

export function failBackgroundAgent(taskId: string, error: string): void {
  settle(taskId, { error }, true);
}

/** A stopped task: status "error" with the error given, nothing queued. */
export function stopBackgroundAgent(taskId: string, error: string): void {
  settle(taskId, { error }, false);
}

export function removeBackgroundAgent(taskId: string): void {
  const timer = evictions.get(taskId);
  if (timer !== undefined) clearTimeout(timer);
  evictions.delete(taskId);
  if (tasks.delete(taskId)) changed();
}

/** Removes a conversation's tasks; the subagent ids of those still running, for the caller to stop. */
export function removeConversationBackgroundAgents(conversationId: string): string[] {
  const running: string[] = [];
  let removed = 0;
  for (const task of [...tasks.values()]) {
    if (task.conversationId !== conversationId) continue;
    if (task.status === "running") running.push(task.subagentId);
    const timer = evictions.get(task.taskId);
    if (timer !== undefined) clearTimeout(timer);
    evictions.delete(task.taskId);
    tasks.delete(task.taskId);
    removed += 1;
  }
  if (removed > 0) changed();
  return running;
}

export function canStartBackgroundAgent(conversationId?: string): boolean {
  const running = listRunningBackgroundAgents();
  const counted = conversationId === undefined ? running : running.filter((task) => task.conversationId === conversationId);
  return counted.length < MAX_BACKGROUND_AGENTS;
}

export function listBackgroundAgents(): BackgroundAgentTask[] {
  return [...tasks.values()];
}

export function listRunningBackgroundAgents(): BackgroundAgentTask[] {
  return [...tasks.values()].filter((task) => task.status === "running");
}

export function getBackgroundAgent(taskId: string): BackgroundAgentTask | undefined {
  return tasks.get(taskId);
}

export function subscribeBackgroundAgents(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function getBackgroundAgentsVersion(): number {
  return version;
}
