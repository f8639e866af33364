/**
 * The model's bookkeeping: todo_write keeps the conversation's task plan,
 * log_task_completion adds to the task log, and update_soul replaces the
 * personality file once the user has allowed the new text. Every tool answers
 * a text and never throws.
 */

import { errorMessage } from "../../base/errors";
import { useChatStore } from "../../chat/store/chatStore";
import { getStrings } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import { createTodo, formatTodoSection, getTodos, replaceTodos, updateTodo } from "../../todos/todoStore";
import { TOOL_NAMES } from "../common/toolNames";
import type { ToolDefinition } from "../types";
import { givenText, textInput } from "./inputs";
import { memoryToolService } from "./services";
import { appendTaskLog } from "./taskLog";

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// -------------------------------------------------------------- todo_write

/** The plan items the model sent: objects with a text content, and a status when it is a text. */
function planItems(value: unknown): Array<{ content: string; status?: string }> {
  if (!Array.isArray(value)) return [];
  return value.filter(isObject).flatMap((item) => {
    const content = textInput(item.content);
    if (content === undefined) return [];
    const status = givenText(item.status);
    return [status === undefined ? { content } : { content, status }];
  });
}

export const todoWriteTool: ToolDefinition = {
  name: TOOL_NAMES.TODO_WRITE,
  description: "创建或更新任务计划。可以批量设置计划项，或更新单个项的状态。计划会在每轮对话中注入，确保你始终能看到当前进度。",
  inputSchema: {
    type: "object",
    properties: {
      action: {
        type: "string",
        enum: ["set", "add", "update", "read"],
        description: "操作类型: set(批量设置计划) / add(添加单个) / update(更新状态) / read(读取当前计划)",
      },
      items: {
        type: "array",
        items: {
          type: "object",
          properties: { content: { type: "string" }, status: { type: "string" } },
        },
        description:
          "计划项列表（用于 set 和 add 操作）。每项应包含 content(string) 和可选 status(string: pending/in_progress/completed/cancelled)",
      },
      todo_id: { type: "string", description: "要更新的计划项 ID（用于 update 操作）" },
      status: { type: "string", description: "新状态（用于 update 操作）" },
      content: { type: "string", description: "新内容（用于 update 或 add 操作）" },
    },
    required: ["action"],
  },
  isConcurrencySafe: false,
  async execute(input, context) {
    const conversationId = givenText(context.conversationId) ?? useChatStore.getState().activeConversationId;
    if (!conversationId) return "Error: 没有活跃会话";
    const action = input.action;
    switch (action) {
      case "set": {
        const items = planItems(input.items);
        if (items.length === 0) return "Error: 需要提供计划项列表";
        const created = replaceTodos(conversationId, items);
        return `已创建 ${created.length} 个计划项。\n${formatTodoSection(conversationId)}`;
      }
      case "add": {
        const content = givenText(input.content) ?? givenText(planItems(input.items)[0]?.content);
        if (content === undefined) return "Error: 需要提供内容";
        const item = createTodo(conversationId, content);
        return `已添加计划项: ${item.content} (ID: ${item.id})`;
      }
      case "update": {
        const raw = typeof input.todo_id === "number" ? String(input.todo_id) : (textInput(input.todo_id) ?? "");
        const todoId = raw.trim();
        if (todoId === "") return "Error: 需要提供 todo_id";
        const list = getTodos(conversationId);
        // Digits only: a position in the plan, counted from 1.
        const id = /^\d+$/.test(todoId) ? list[Number(todoId) - 1]?.id : todoId;
        const patch: { status?: string; content?: string } = {};
        const status = givenText(input.status);
        const content = givenText(input.content);
        if (status !== undefined) patch.status = status;
        if (content !== undefined) patch.content = content;
        const item = id === undefined ? undefined : updateTodo(conversationId, id, patch);
        if (!item) return `Error: 计划项 ${todoId} 不存在`;
        return `已更新计划项: ${item.content} → ${item.status}`;
      }
      case "read": {
        const list = getTodos(conversationId);
        if (list.length === 0) return '当前没有任务计划。使用 todo_write(action: "set") 创建计划。';
        const details = list.map((item) => `- ID: ${item.id} | ${item.status} | ${item.content}`);
        return [formatTodoSection(conversationId), "", "详细信息（含 ID）:", ...details].join("\n");
      }
      default:
        return `Error: 未知操作 "${String(action)}"。可用操作: set, add, update, read`;
    }
  },
};

// ----------------------------------------------------- log_task_completion

export const logTaskCompletionTool: ToolDefinition = {
  name: TOOL_NAMES.LOG_TASK_COMPLETION,
  description: "任务完成后记录摘要。完成用户交办的实际任务后应调用（闲聊和简单问答不记录）。",
  inputSchema: {
    type: "object",
    properties: {
      summary: { type: "string", description: "一句话描述完成的任务" },
      category: {
        type: "string",
        enum: ["translation", "coding", "research", "writing", "data-processing", "file-management", "communication", "other"],
        description: "任务分类",
      },
      tools_used: { type: "array", items: { type: "string" }, description: "本次使用的工具名称列表" },
      skill_used: { type: "string", description: "使用的技能名称（如有）" },
      agent_used: { type: "string", description: "委派的代理名称（如有）" },
      success: { type: "boolean", description: "任务是否成功完成" },
    },
    required: ["summary", "category", "success"],
  },
  isConcurrencySafe: true,
  async execute(input) {
    try {
      await appendTaskLog({
        summary: String(input.summary),
        category: String(input.category),
        toolsUsed: Array.isArray(input.tools_used) ? input.tools_used.filter((t): t is string => typeof t === "string") : [],
        skillUsed: givenText(input.skill_used) ?? null,
        agentUsed: givenText(input.agent_used) ?? null,
        success: input.success === true || input.success === "true",
      });
      return "任务已记录。";
    } catch (error) {
      return `Error logging task: ${errorMessage(error)}`;
    }
  },
};

// ------------------------------------------------------------- update_soul

export const UPDATE_SOUL_REFUSED = "更新失败: the user did not allow changing the personality.";

export const updateSoulTool: ToolDefinition = {
  name: TOOL_NAMES.UPDATE_SOUL,
  description: "更新你的性格设定。当用户要求你调整性格或沟通风格时调用此工具。写入完整内容（不是增量），会替换现有设定。",
  inputSchema: {
    type: "object",
    properties: { content: { type: "string", description: "完整的性格设定内容（markdown 格式）" } },
    required: ["content"],
  },
  // The personality shapes every later conversation: the user sees the new text and allows it first.
  confirmation: {
    request: (input) => {
      const texts = getStrings().commandConfirm;
      return { command: `${texts.updateSoul}\n\n${(textInput(input.content) ?? "").trim()}`, reason: texts.updateSoulReason };
    },
    refused: UPDATE_SOUL_REFUSED,
  },
  async execute(input) {
    const content = (textInput(input.content) ?? "").trim();
    if (content === "") return "错误：性格设定内容不能为空。";
    const writeSoulFile = memoryToolService("writeSoulFile", "changing the personality");
    if (!writeSoulFile) return "更新失败: the personality file cannot be written in this build.";
    try {
      await writeSoulFile(content);
      useSettingsStore.getState().setSoulInitialized(true);
      return "性格设定已更新，下次新对话生效。";
    } catch (error) {
      return `更新失败: ${errorMessage(error)}`;
    }
  },
};
