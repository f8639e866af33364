/**
 * The model's own memory: update_memory writes, edits, deletes and clears
 * memory files, read_memory reads one by file name, and recall searches the
 * memories, the task log and the past conversations at once. The files are the
 * memory library's; these tools only choose the folder (the workspace's when
 * it holds the file, else the global one) and word the answers. Every tool
 * answers a text and never throws.
 */

import { errorMessage } from "../../base/errors";
import { useChatStore } from "../../chat/store/chatStore";
import { ContentSafetyError } from "../../contentGuard";
import {
  clearAllMemories,
  deleteMemory,
  readMemoryFile,
  scanMemoryFiles,
  touchMemory,
  workspaceHoldingMemory,
  writeMemory,
  type MemoryHeader,
} from "../../memory";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { TOOL_NAMES } from "../common/toolNames";
import type { ToolContext, ToolDefinition } from "../types";
import { givenText, textInput } from "./inputs";
import { readTaskLog } from "./taskLog";

const MEMORY_TYPES = ["user", "feedback", "project", "reference"] as const;
const LOCK = " 🔒";

/** The run's workspace, else the current one; null when there is none. */
function contextWorkspace(context: ToolContext): string | null {
  if (typeof context.workspacePath === "string" && context.workspacePath !== "") return context.workspacePath;
  return useWorkspaceStore.getState().currentPath ?? null;
}

/** The first `n` characters (code points, so no character is cut in half). */
function firstChars(text: string, n: number): string {
  const chars = Array.from(text);
  return chars.length <= n ? text : chars.slice(0, n).join("");
}

/** "MM-DD HH:mm" in local time. */
function formatShortTime(ms: number): string {
  const d = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** The model's answer for a content-safety block: the critical and high findings, one per line. */
function blockedAnswer(error: ContentSafetyError): string {
  const findings = error.scan.findings
    .filter((f) => f.severity === "critical" || f.severity === "high")
    .map((f) => `[${f.patternId}] ${f.description} (line ${f.line}: "${f.match}")`);
  return `Error: memory content was blocked by the safety scanner.\nMatched patterns:\n  ${findings.join("\n  ")}\nRewrite the memory without these patterns and retry.`;
}

// ----------------------------------------------------------- update_memory

const UPDATE_MEMORY_DESCRIPTION = [
  "保存或更新持久记忆。**调用前先核对 system prompt 中的 <memory-index>**：如果已有相同主题的记忆，根据情况选择 edit 覆盖或 delete 删除，不要写重复条目。",
  "",
  "- append（默认）：新写一条记忆。仅在索引中没有相似主题时使用。",
  "- edit：用 filename 覆盖某条已有记忆（用户改主意/补充 Why/How 时用）。",
  "- delete：用 filename 删除某条已过时的记忆（信息冲突且新值更合适时用）。",
  "- clear：清空所有记忆（极少用，仅用户明确要求时）。",
  "",
  "**private 标记 + description 写法**（重要）",
  "身份证、银行卡、手机号、薪资、医疗等敏感信息请传 private: true。私密记忆的 description 只写主题、不写具体值：description 会出现在每轮注入的记忆索引中。",
  '✅ 好：description="用户的身份证号"',
  '✅ 好：description="用户常用的银行卡信息"',
  '❌ 差：description="用户身份证号 110101199001011234"',
  '❌ 差：description="招商银行卡 6225 8800 1234 5678"',
  "普通用户偏好/工作习惯保持非私密，description 可以写得详细一些方便每轮自动引用。",
  "",
  "不要保存一次性任务结果、临时状态或可从代码/配置推导出的事实；项目规则文件 .tarnix/TARNIX.md 不要用此工具修改。",
].join("\n");

async function deleteAction(input: Record<string, unknown>, workspace: string | null): Promise<string> {
  const filename = (textInput(input.filename) ?? "").trim();
  if (filename === "") return "Error: action=delete 必须提供 filename";
  await deleteMemory(filename, await workspaceHoldingMemory(filename, workspace));
  return `已删除记忆: ${filename}`;
}

async function editAction(input: Record<string, unknown>, workspace: string | null): Promise<string> {
  const filename = (textInput(input.filename) ?? "").trim();
  if (filename === "") return "Error: action=edit 必须提供 filename";
  const content = textInput(input.content);
  if (content === undefined || content === "") return "Error: action=edit 必须提供 content";
  const headers = [...(await scanMemoryFiles(null)), ...(workspace !== null ? await scanMemoryFiles(workspace) : [])];
  const found = headers.find((h) => h.filename === filename);
  if (!found) {
    return `Error: filename="${filename}" 不存在。请确认拼写（参考 <memory-index>），或改用 action=append 新写一条。`;
  }
  const old = (await readMemoryFile(found.filePath))?.header ?? found;
  const name = givenText(input.name) ?? old.name;
  const type = givenText(input.type) ?? old.type;
  const isPrivate = typeof input.private === "boolean" ? input.private : old.private;
  await writeMemory({
    name,
    description: givenText(input.description) ?? firstChars(content, 80),
    type,
    content,
    source: old.source,
    workspacePath: await workspaceHoldingMemory(filename, workspace),
    filename,
    private: isPrivate,
  });
  return `已更新记忆 [${type}]: ${name} (${filename})${isPrivate ? LOCK : ""}`;
}

async function appendAction(input: Record<string, unknown>, workspace: string | null): Promise<string> {
  const content = textInput(input.content);
  if (content === undefined || content.trim() === "") return "错误：append 时 content 不能为空。";
  const name = givenText(input.name) ?? firstChars(content, 40);
  const type = givenText(input.type) ?? "project";
  const isPrivate = input.private === true;
  const filename = await writeMemory({
    name,
    description: givenText(input.description) ?? firstChars(content, 80),
    type,
    content,
    source: "agent_explicit",
    workspacePath: workspace,
    private: isPrivate,
  });
  return `已保存记忆 [${type}]: ${name} → ${filename}${isPrivate ? LOCK : ""}`;
}

export const updateMemoryTool: ToolDefinition = {
  name: TOOL_NAMES.UPDATE_MEMORY,
  description: UPDATE_MEMORY_DESCRIPTION,
  inputSchema: {
    type: "object",
    properties: {
      action: {
        type: "string",
        enum: ["append", "edit", "delete", "clear"],
        description: "操作类型: append(新写，默认) / edit(覆盖单条) / delete(删除单条) / clear(清空全部)",
      },
      filename: {
        type: "string",
        description: "记忆文件名（edit 和 delete 必填）。来自 <memory-index> 索引行的 [filename](filename) 部分。",
      },
      name: { type: "string", description: "记忆名称（append 必填，edit 可选）" },
      content: { type: "string", description: "记忆内容（append 和 edit 必填）" },
      description: { type: "string", description: "一句话描述（append 和 edit 可选；不传则取 content 前 80 字）" },
      type: {
        type: "string",
        enum: [...MEMORY_TYPES],
        description:
          "分类: user(用户偏好/角色/知识水平) / feedback(行为纠正或确认，含原因和适用场景) / project(项目动态/决策) / reference(外部系统指针)",
      },
      private: {
        type: "boolean",
        description:
          "是否为私密记忆。true 表示不会自动注入对话上下文，仅用户明确询问时通过 read_memory 拉取。仅对身份证/银行卡/手机号/薪资/医疗/家庭隐私/未公开商业信息等敏感内容设为 true。默认 false。",
      },
    },
    required: ["action"],
  },
  isConcurrencySafe: false,
  async execute(input, context) {
    const workspace = contextWorkspace(context);
    const action = givenText(input.action) ?? "append";
    try {
      if (action === "clear") return `已清空记忆（${await clearAllMemories(workspace)} 条）。`;
      if (action === "delete") return await deleteAction(input, workspace);
      if (action === "edit") return await editAction(input, workspace);
      return await appendAction(input, workspace);
    } catch (error) {
      if (error instanceof ContentSafetyError) return blockedAnswer(error);
      return `Error updating memory: ${errorMessage(error)}`;
    }
  },
};

// ------------------------------------------------------------- read_memory

const PRIVATE_NOTE =
  '[这是用户的私密记忆。回复时**只引用回答当前问题所需的最少部分**，不要完整复述到对话历史中。例如用户问"我证件号是多少"可以直接答数字，但不要主动展开关联信息，也不要在后续无关消息里再次引用。]';

/** Counts an access in the background; a failure only loses the count. */
function countAccess(filePath: string): void {
  void touchMemory(filePath).catch(() => undefined);
}

export const readMemoryTool: ToolDefinition = {
  name: TOOL_NAMES.READ_MEMORY,
  description:
    "按 filename 精确读取一条记忆的完整内容。当 <memory-index> 索引行的 description 不足以判断时使用。索引行格式 `- [filename](filename) — description`，传入 filename 即可。先在当前工作区查，再退到全局。",
  inputSchema: {
    type: "object",
    properties: {
      filename: { type: "string", description: "记忆文件名（如 user_data_team.md），来自 <memory-index> 索引行" },
      workspace: { type: "string", description: '可选 workspace 路径。不传时按"当前工作区 → 全局"顺序查找' },
    },
    required: ["filename"],
  },
  isConcurrencySafe: true,
  async execute(input, context) {
    const filename = (textInput(input.filename) ?? "").trim();
    if (filename === "") return "Error: filename 不能为空";
    const given = (textInput(input.workspace) ?? "").trim();
    const current = contextWorkspace(context);
    const folders: Array<string | null> = given !== "" ? [given] : current !== null ? [current, null] : [null];
    for (const folder of folders) {
      try {
        const header = (await scanMemoryFiles(folder)).find((h) => h.filename === filename);
        if (!header) continue;
        const memory = await readMemoryFile(header.filePath);
        if (!memory) continue;
        countAccess(header.filePath);
        const { header: h, content } = memory;
        const head = `# [${h.type}]${h.private ? LOCK : ""} ${h.name}\n\n${content.trim()}`;
        return h.private ? `${head}\n\n${PRIVATE_NOTE}` : head;
      } catch {
        // This folder could not be searched; the next one may hold the memory.
      }
    }
    return `没有找到 filename="${filename}" 的记忆。请确认拼写（参考 <memory-index> 中的索引行），或先用 recall 工具按关键词搜索。`;
  },
};

// ------------------------------------------------------------------ recall

const DEFAULT_RECALL_LIMIT = 10;

async function recalledMemories(tokens: string[], matches: (text: string) => boolean, limit: number, workspace: string | null) {
  const headers: MemoryHeader[] = [...(await scanMemoryFiles(null)), ...(workspace !== null ? await scanMemoryFiles(workspace) : [])];
  const chosen = headers
    .filter((h) => tokens.length === 0 || matches(h.name) || matches(h.description) || matches(h.filename))
    .sort((a, b) => b.updated - a.updated || b.accessCount - a.accessCount)
    .slice(0, limit);
  const lines: string[] = [];
  for (const h of chosen) {
    const time = formatShortTime(h.updated);
    if (h.private) {
      lines.push(`- [${h.type}]${LOCK} ${h.name} (${time}) — 私密记忆，需用户明确询问后调 read_memory 拉取`);
      continue;
    }
    const content = (await readMemoryFile(h.filePath))?.content ?? "";
    const excerpt = content === "" ? "" : `: ${firstChars(content, 150)}`;
    lines.push(`- [${h.type}] ${h.name}${excerpt} (${time})`);
    countAccess(h.filePath);
  }
  return lines;
}

async function recalledTasks(tokens: string[], matches: (text: string) => boolean, limit: number) {
  const entries = (await readTaskLog()).filter((e) => tokens.length === 0 || matches(e.summary) || matches(e.category));
  return entries
    .slice(-limit)
    .map((e) => `- [${e.category}] ${e.summary} ${e.success ? "✓" : "✗"} (${formatShortTime(e.timestamp)})`);
}

function recalledConversations(tokens: string[], matches: (text: string) => boolean, limit: number) {
  const entries = Object.values(useChatStore.getState().conversationIndex)
    .filter((e) => e.messageCount >= 2)
    .sort((a, b) => b.updatedAt - a.updatedAt);
  return entries
    .filter((e) => tokens.length === 0 || matches(e.title ?? ""))
    .slice(0, limit)
    .map((e) => `- "${e.title || "无标题"}" (${e.messageCount}条消息, ${formatShortTime(e.updatedAt)})`);
}

export const recallTool: ToolDefinition = {
  name: TOOL_NAMES.RECALL,
  description:
    '回忆过去的记忆、任务记录和历史会话。当用户问到"之前"、"上次"、"最近做了什么"、"你记得吗"、"我们聊过什么"等需要回溯历史的问题时使用。',
  inputSchema: {
    type: "object",
    properties: {
      query: { type: "string", description: "搜索关键词（匹配记忆内容、任务摘要、对话标题）" },
      limit: { type: "number", description: "每类数据源最多返回条数，默认 10" },
    },
  },
  isConcurrencySafe: true,
  async execute(input, context) {
    const query = (textInput(input.query) ?? "").trim();
    const limit =
      typeof input.limit === "number" && Number.isFinite(input.limit) && input.limit >= 1
        ? Math.floor(input.limit)
        : DEFAULT_RECALL_LIMIT;
    const tokens = query.toLowerCase().split(/\s+/).filter((t) => t !== "");
    const matches = (text: string) => {
      const lower = text.toLowerCase();
      return tokens.some((t) => lower.includes(t));
    };
    const workspace = contextWorkspace(context);

    // A source that fails is left out; the others still answer.
    const sources: Array<[string, () => Promise<string[]> | string[]]> = [
      ["记忆", () => recalledMemories(tokens, matches, limit, workspace)],
      ["任务记录", () => recalledTasks(tokens, matches, limit)],
      ["历史会话", () => recalledConversations(tokens, matches, limit)],
    ];
    const sections: string[] = [];
    for (const [title, source] of sources) {
      try {
        const lines = await source();
        if (lines.length > 0) sections.push([`## ${title} (${lines.length}条)`, ...lines].join("\n"));
      } catch {
        // left out
      }
    }
    if (sections.length > 0) return sections.join("\n\n");
    return query !== ""
      ? `没有找到与"${query}"相关的记忆、任务记录或历史会话。`
      : "当前没有存储的记忆、任务记录或历史会话。";
  },
};
