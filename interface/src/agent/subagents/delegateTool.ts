/**
 * The delegate_to_agent tool: hands a task to one of the user's agents or a
 * preset role, and waits for its answer or lets it run in the background of
 * the conversation (its result comes back as queued input). The sub-agent
 * works with its caller's rights and stops with its caller's run.
 */

import { useChatStore } from "../../chat/store/chatStore";
import type { ExecutionEventRouter } from "../../execution";
import { getAgentRun, getFirstAgentRun, type AgentRun } from "../../permissions/agentRuns";
import { createLogger } from "../../platform/logger";
import { peekAgentService, type AgentDefinition } from "../../services/agentServices";
import { useSettingsStore } from "../../settings/settingsStore";
import { TOOL_NAMES } from "../../tools/common/toolNames";
import type { ToolContext, ToolDefinition } from "../../tools/types";
import { createSubagentAbort } from "./abort";
import {
  canStartBackgroundAgent,
  completeBackgroundAgent,
  failBackgroundAgent,
  MAX_BACKGROUND_AGENTS,
  newBackgroundTaskId,
  registerBackgroundAgent,
  stopBackgroundAgent,
  updateBackgroundAgentActivity,
} from "./background";
import { callerOf, withSignal } from "./caller";
import { delegateStepProgress } from "./progress";
import { CANCELLED_TEXT, runSubagent, subagentFailure } from "./runner";
import { summarizeConversationForSubagent } from "./summary";

const log = createLogger("delegateTool");

export type PresetRole = "research" | "writer" | "executor";

const PRESETS: Readonly<Record<PresetRole, { description: string; systemPrompt: string; tools?: string[]; maxTurns: number }>> = {
  research: {
    description: "信息搜索和调研",
    systemPrompt: "你是一个专业的调研助手。专注于搜索、阅读和分析信息，输出结构化的调研结果。",
    tools: ["read_file", "list_directory", "find_files", "search_files", "web_search", "http_fetch"],
    maxTurns: 15,
  },
  writer: {
    description: "内容创作和文档撰写",
    systemPrompt: "你是一个专业的写作助手。擅长撰写文档、报告、邮件等各类文字内容。",
    tools: ["read_file", "write_file", "edit_file", "list_directory", "find_files", "search_files", "web_search"],
    maxTurns: 20,
  },
  executor: {
    description: "执行复杂操作任务",
    systemPrompt: "你是一个高效的执行助手。能够使用各种工具完成文件操作、命令执行等任务。",
    maxTurns: 20,
  },
};

function isPresetRole(value: unknown): value is PresetRole {
  return typeof value === "string" && Object.hasOwn(PRESETS, value);
}

/** The definition of a preset role, made on demand. */
export function presetAgent(role: PresetRole): AgentDefinition {
  const preset = PRESETS[role];
  return {
    name: `preset-${role}`,
    filePath: "__preset__",
    description: preset.description,
    systemPrompt: preset.systemPrompt,
    ...(preset.tools ? { tools: [...preset.tools] } : {}),
    maxTurns: preset.maxTurns,
  };
}

export const NO_AGENT_GIVEN = "Error: 必须指定 agent_name（用户代理）或 type（系统角色：research/writer/executor）";
export const NO_CONVERSATION = "Error: 无法确定当前对话 ID，无法启动后台代理。";
export const TOO_MANY_BACKGROUND = `Error: 已达到后台代理并发上限 (${MAX_BACKGROUND_AGENTS})，请等待现有代理完成后再试。`;

function notFound(name: string): string {
  const agents = peekAgentService("agentLoader")?.getAvailableAgents() ?? [];
  const listed = agents.filter((agent) => agent.name !== "tarnix").map((agent) => `${agent.name} (${agent.description ?? ""})`);
  return `Error: 代理 "${name}" 未找到。可用代理: ${listed.length > 0 ? listed.join(", ") : "无"}。也可使用系统角色 type: research, writer, executor`;
}

/** The agent the input names, or the error text the tool answers. */
function agentOf(input: Record<string, unknown>): AgentDefinition | string {
  if (isPresetRole(input.type)) return presetAgent(input.type);
  const name = typeof input.agent_name === "string" ? input.agent_name.trim() : "";
  if (name === "") return NO_AGENT_GIVEN;
  const agent = peekAgentService("agentLoader")?.getAgent(name);
  if (!agent) return notFound(name);
  if ((useSettingsStore.getState().disabledAgents ?? []).includes(agent.name)) return `Error: 代理 "${name}" 已被停用。`;
  return agent;
}

/** The step a call's sub-agent shows under: the one last linked to a call of its loop, else the loop's running one. */
function delegateStepOf(run: AgentRun | undefined, router: ExecutionEventRouter | undefined): string | null {
  if (!run) return null;
  const linked = [...(run.toolCallToStepId?.values() ?? [])];
  return linked.at(-1) ?? router?.getCurrentStepId(run.loopId) ?? null;
}

function shortTask(task: string): string {
  return task.length > 100 ? `${task.slice(0, 100)}...` : task;
}

async function execute(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  const agent = agentOf(input);
  if (typeof agent === "string") return agent;
  const task = typeof input.task === "string" ? input.task : "";
  const extra = typeof input.context === "string" && input.context !== "" ? input.context : undefined;

  const caller = callerOf(context);
  const run = caller.loopId !== undefined ? getAgentRun(caller.loopId) : (getFirstAgentRun() ?? undefined);
  const router = run?.eventRouter as ExecutionEventRouter | undefined;
  const chat = useChatStore.getState();
  chat.setAgentStatus("tool-calling", TOOL_NAMES.DELEGATE_TO_AGENT, agent.name);
  const onProgress = delegateStepProgress(router, run?.loopId, delegateStepOf(run, router));

  const conversationId = caller.conversationId ?? chat.activeConversationId ?? undefined;
  let summary = "";
  try {
    if (conversationId) summary = summarizeConversationForSubagent(conversationId);
  } catch (error) {
    log.warn("the parent summary failed", error);
  }
  const abort = createSubagentAbort(agent.name, caller.signal);
  const options = {
    agent,
    task,
    ...(extra !== undefined ? { context: extra } : {}),
    ...(summary ? { parentConversationSummary: summary } : {}),
    caller: withSignal(caller, abort.signal),
  };

  if (input.async === true) {
    const owner = caller.conversationId;
    if (!owner) {
      abort.cleanup();
      return NO_CONVERSATION;
    }
    if (!canStartBackgroundAgent(owner)) {
      abort.cleanup();
      return TOO_MANY_BACKGROUND;
    }
    const taskId = newBackgroundTaskId();
    registerBackgroundAgent({ taskId, agentName: agent.name, task, startTime: Date.now(), conversationId: owner, subagentId: abort.subagentId });
    let calls = 0;
    void runSubagent({
      ...options,
      onProgress: (event) => {
        if (event.type === "tool-start") updateBackgroundAgentActivity(taskId, event.toolName, ++calls);
      },
    })
      .then(
        (result) => {
          // A stopped agent answers nothing: the stop emptied what waits for the model.
          const failure = subagentFailure(result.text);
          if (abort.signal.aborted) stopBackgroundAgent(taskId, subagentFailure(CANCELLED_TEXT)!);
          else if (failure !== null) failBackgroundAgent(taskId, failure);
          else completeBackgroundAgent(taskId, result.text);
        },
        (error: unknown) => failBackgroundAgent(taskId, error instanceof Error ? error.message : String(error)),
      )
      .finally(() => {
        abort.cleanup();
        useChatStore.getState().removeActiveAgent(agent.name);
      });
    return `后台代理 "${agent.name}" 已启动 (taskId: ${taskId})。任务: ${shortTask(task)}。完成后结果会自动回传。`;
  }

  try {
    const result = await runSubagent({ ...options, onProgress });
    return abort.signal.aborted ? CANCELLED_TEXT : result.text;
  } finally {
    abort.cleanup();
    useChatStore.getState().removeActiveAgent(agent.name);
  }
}

export const delegateToAgentTool: ToolDefinition = {
  name: TOOL_NAMES.DELEGATE_TO_AGENT,
  description:
    "将任务委派给代理独立执行。可指定 agent_name（用户自定义代理）或 type（系统内置角色：research 调研/writer 写作/executor 执行）。设置 async: true 可在后台并行执行，不阻塞当前对话。",
  inputSchema: {
    type: "object",
    properties: {
      agent_name: { type: "string", description: "用户自定义代理名称（与 type 二选一）" },
      type: {
        type: "string",
        enum: ["research", "writer", "executor"],
        description: "系统内置角色：research（只读调研）、writer（读写创作）、executor（全能执行）。与 agent_name 二选一",
      },
      task: { type: "string", description: "委派的任务描述" },
      context: { type: "string", description: "附加上下文（可选）" },
      async: {
        type: "boolean",
        description: "异步执行：立即返回 taskId，代理在后台运行，完成后结果自动回传。适合并行派出多个代理。",
      },
    },
    required: ["task"],
  },
  execute,
};
