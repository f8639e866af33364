// How a tool call reads in the trace: its step type and source, a short label
// and detail in the user's language, the block that shows its input and the
// block that shows its result.

import { isErrorResult } from "../tools/common/resultText";
import { TOOL_NAMES } from "../tools/common/toolNames";
import { parseSearchResults } from "./searchResults";
import type { DetailBlock, StepSource, StepType } from "./types";

/** Block contents longer than this are cut. */
export const BLOCK_CONTENT_LIMIT = 1000;
const CMD_LABEL_LIMIT = 20;
const QUERY_LABEL_LIMIT = 15;

const READ_TOOLS = new Set<string>([TOOL_NAMES.READ_FILE, "read", "get_file_contents"]);
const WRITE_TOOLS = new Set<string>([TOOL_NAMES.WRITE_FILE, "write"]);
const EDIT_TOOLS = new Set<string>([TOOL_NAMES.EDIT_FILE, "edit"]);
const CREATE_TOOLS = new Set<string>(["create_file", "create"]);
const COMMAND_TOOLS = new Set<string>([TOOL_NAMES.RUN_COMMAND, "bash", "execute", "shell"]);
const SEARCH_TOOLS = new Set<string>(["search", "grep", "find", TOOL_NAMES.SEARCH_FILES]);

const LANGUAGE_BY_EXTENSION: Record<string, string> = {
  ts: "typescript",
  tsx: "typescript",
  js: "javascript",
  jsx: "javascript",
  py: "python",
  rs: "rust",
  go: "go",
  json: "json",
  md: "markdown",
  css: "css",
  html: "html",
  sh: "bash",
};

export type TraceLocale = "zh" | "en";

/** "zh" and every "zh-…" locale read Chinese; anything else English. */
export function traceLocale(locale: unknown): TraceLocale {
  return typeof locale === "string" && locale.startsWith("zh") ? "zh" : "en";
}

/** An MCP tool name is "{server}__{tool}"; the parts, or null for any other name. */
export function splitMcpToolName(name: unknown): { server: string; tool: string } | null {
  if (typeof name !== "string") return null;
  const at = name.indexOf("__");
  if (at <= 0 || at + 2 >= name.length) return null;
  return { server: name.slice(0, at), tool: name.slice(at + 2) };
}

/** The step type of a tool; MCP tools are typed by their own tool name. */
export function getExecutionStepType(toolName: unknown): StepType {
  const mcp = splitMcpToolName(toolName);
  const name = mcp ? mcp.tool : typeof toolName === "string" ? toolName : "";
  if (READ_TOOLS.has(name)) return "file-read";
  if (WRITE_TOOLS.has(name) || EDIT_TOOLS.has(name)) return "file-write";
  if (CREATE_TOOLS.has(name)) return "file-create";
  if (COMMAND_TOOLS.has(name)) return "command";
  if (SEARCH_TOOLS.has(name) || name === TOOL_NAMES.WEB_SEARCH || name === TOOL_NAMES.FIND_FILES) return "search";
  if (name === TOOL_NAMES.USE_SKILL) return "skill";
  if (name === TOOL_NAMES.DELEGATE_TO_AGENT) return "delegate";
  return mcp ? "mcp" : "tool";
}

export function getStepSource(toolName: unknown): StepSource {
  if (splitMcpToolName(toolName)) return "mcp";
  return toolName === TOOL_NAMES.USE_SKILL ? "skill" : "agent";
}

// ------------------------------------------------------------ input values

/** A non-empty string value of the first of the keys that has one. */
function stringOf(input: Record<string, unknown>, ...keys: string[]): string | undefined {
  for (const key of keys) {
    const v = input[key];
    if (typeof v === "string" && v !== "") return v;
  }
  return undefined;
}

const pathOf = (input: Record<string, unknown>) => stringOf(input, "path", "file_path", "filePath");

/** The last non-empty segment of a path ("/" and "\" both separate); the path itself when it has none. */
function baseName(path: string): string {
  const segments = path.split(/[/\\]/).filter((s) => s !== "");
  return segments.at(-1) ?? path;
}

const cut = (text: string, limit: number) => (text.length > limit ? text.slice(0, limit) + "..." : text);

function asInput(input: unknown): Record<string, unknown> {
  return typeof input === "object" && input !== null && !Array.isArray(input) ? (input as Record<string, unknown>) : {};
}

function jsonOf(value: unknown): string | undefined {
  try {
    return JSON.stringify(value);
  } catch {
    return undefined;
  }
}

// ------------------------------------------------------------ labels

export interface StepDescription {
  label: string;
  detail?: string;
}

const SCHEDULED_TASK_LABELS: Record<string, { zh: string; en: string }> = {
  create: { zh: "创建定时任务", en: "Create scheduled task" },
  list: { zh: "查看定时任务", en: "List scheduled tasks" },
  update: { zh: "更新定时任务", en: "Update scheduled task" },
  delete: { zh: "删除定时任务", en: "Delete scheduled task" },
  pause: { zh: "暂停定时任务", en: "Pause scheduled task" },
  resume: { zh: "恢复定时任务", en: "Resume scheduled task" },
};
const SCHEDULED_TASK_DEFAULT = { zh: "管理定时任务", en: "Manage scheduled task" };

/** A label with a value, or the fixed label without one. */
function labelled(value: string | undefined, withValue: (v: string) => string, without: string): string {
  return value === undefined ? without : withValue(value);
}

/** The label and detail of a tool step in the given locale ("zh…" Chinese, else English). */
export function describeExecutionStep(toolName: unknown, toolInput: unknown, locale: unknown = "zh"): StepDescription {
  const zh = traceLocale(locale) === "zh";
  const input = asInput(toolInput);
  const name = typeof toolName === "string" ? toolName : "";

  const mcp = splitMcpToolName(name);
  if (mcp) return { label: `[${mcp.server}] ${mcp.tool}`, detail: jsonOf(input) };

  const path = pathOf(input);
  const file = path === undefined ? undefined : baseName(path);
  const fileStep = (zhVerb: string, enVerb: string, zhNoun: string, enNoun: string): StepDescription => ({
    label: zh ? labelled(file, (f) => `${zhVerb} ${f}`, zhVerb + zhNoun) : labelled(file, (f) => `${enVerb} ${f}`, `${enVerb} ${enNoun}`),
    detail: path,
  });

  if (READ_TOOLS.has(name)) return fileStep("读取", "Read", "文件", "file");
  if (WRITE_TOOLS.has(name)) return fileStep("写入", "Write", "文件", "file");
  if (EDIT_TOOLS.has(name)) return fileStep("修改", "Edit", "文件", "file");
  if (CREATE_TOOLS.has(name)) return fileStep("创建", "Create", "文件", "file");

  if (COMMAND_TOOLS.has(name)) {
    const command = stringOf(input, "command", "cmd");
    const cmd = command === undefined ? undefined : cut(command, CMD_LABEL_LIMIT);
    return {
      label: zh ? labelled(cmd, (c) => `执行 ${c}`, "执行命令") : labelled(cmd, (c) => `Run ${c}`, "Run command"),
      detail: command,
    };
  }

  const queryStep = (query: string | undefined, zhWith: string, zhWithout: string, enWith: string, enWithout: string, quoted: boolean) => {
    const q = query === undefined ? undefined : cut(query, QUERY_LABEL_LIMIT);
    const shown = (v: string) => (quoted ? `"${v}"` : v);
    return {
      label: zh ? labelled(q, (v) => `${zhWith} ${shown(v)}`, zhWithout) : labelled(q, (v) => `${enWith} ${shown(v)}`, enWithout),
      detail: query,
    };
  };
  if (SEARCH_TOOLS.has(name)) return queryStep(stringOf(input, "query", "pattern"), "搜索", "搜索", "Search", "Search", true);
  if (name === TOOL_NAMES.FIND_FILES) return queryStep(stringOf(input, "pattern"), "查找", "查找文件", "Find", "Find files", false);
  if (name === TOOL_NAMES.WEB_SEARCH) return queryStep(stringOf(input, "query"), "网页搜索", "网页搜索", "Web search", "Web search", true);

  if (name === TOOL_NAMES.USE_SKILL) {
    const raw = stringOf(input, "skill_name");
    const skill = raw === undefined ? undefined : raw.replace(/^\/+/, "") || undefined;
    return {
      label: zh ? labelled(skill, (s) => `使用 /${s} 技能`, "使用技能") : labelled(skill, (s) => `Use /${s} skill`, "Use skill"),
      detail: stringOf(input, "context"),
    };
  }

  if (name === TOOL_NAMES.DELEGATE_TO_AGENT) {
    const agent = stringOf(input, "agent_name");
    return {
      label: zh ? labelled(agent, (a) => `委派给 ${a}`, "委派任务") : labelled(agent, (a) => `Delegate to ${a}`, "Delegate task"),
      detail: stringOf(input, "task"),
    };
  }

  if (name === TOOL_NAMES.MANAGE_SCHEDULED_TASK) {
    const action = stringOf(input, "action");
    const labels = (action !== undefined && Object.hasOwn(SCHEDULED_TASK_LABELS, action) ? SCHEDULED_TASK_LABELS[action] : undefined) ?? SCHEDULED_TASK_DEFAULT;
    if (!zh) return { label: labels.en };
    const taskName = stringOf(input, "name");
    return { label: taskName === undefined ? labels.zh : `${labels.zh}「${taskName}」` };
  }

  if (name === TOOL_NAMES.GET_SYSTEM_INFO) return { label: zh ? "获取系统信息" : "Get system info" };

  if (name === TOOL_NAMES.LIST_DIRECTORY) {
    const dir = stringOf(input, "path", "directory");
    const shown = dir === undefined ? undefined : baseName(dir);
    return {
      label: zh ? labelled(shown, (d) => `列出 ${d}`, "列出目录") : labelled(shown, (d) => `List ${d}`, "List directory"),
      detail: dir,
    };
  }

  return { label: zh ? `调用 ${name}` : `Call ${name}` };
}

// ------------------------------------------------------------ blocks

/** A block content cut to the limit, with the marks of the cut. */
export function cutContent(text: string, limit = BLOCK_CONTENT_LIMIT): Pick<DetailBlock, "content" | "isTruncated" | "fullContentLength"> {
  if (text.length <= limit) return { content: text };
  return { content: text.slice(0, limit), isTruncated: true, fullContentLength: text.length };
}

function languageOf(path: string | undefined): string | undefined {
  if (path === undefined) return undefined;
  const file = baseName(path);
  const dot = file.lastIndexOf(".");
  if (dot < 0) return undefined;
  const extension = file.slice(dot + 1).toLowerCase();
  return Object.hasOwn(LANGUAGE_BY_EXTENSION, extension) ? LANGUAGE_BY_EXTENSION[extension] : undefined;
}

/**
 * The block that shows what a step works with, or null: the command of a
 * command tool, the content that a write, edit or create tool writes.
 */
export function buildInputBlock(stepId: string, toolName: unknown, toolInput: unknown, locale: unknown = "zh"): DetailBlock | null {
  const zh = traceLocale(locale) === "zh";
  const input = asInput(toolInput);
  const type = getExecutionStepType(toolName);
  const id = `${stepId}-script`;

  if (type === "command") {
    const command = stringOf(input, "command", "cmd");
    if (command === undefined) return null;
    return { id, stepId, type: "script", label: zh ? "脚本" : "Script", ...cutContent(command), language: "bash", isExpanded: false };
  }

  if (type === "file-write" || type === "file-create") {
    const content = stringOf(input, "content");
    if (content === undefined) return null;
    const block: DetailBlock = { id, stepId, type: "script", label: zh ? "内容" : "Content", ...cutContent(content), isExpanded: false };
    const language = languageOf(pathOf(input));
    if (language !== undefined) block.language = language;
    return block;
  }

  return null;
}

/** The block that shows a step's result: an error, a list of search results, JSON of an MCP tool, or text. */
export function buildResultBlock(stepId: string, toolName: unknown, resultText: unknown, locale: unknown = "zh"): DetailBlock {
  const zh = traceLocale(locale) === "zh";
  const text = typeof resultText === "string" ? resultText : "";
  const isError = isErrorResult(text);
  const block: DetailBlock = {
    id: `${stepId}-result`,
    stepId,
    type: isError ? "error" : "result",
    label: isError ? (zh ? "错误" : "Error") : zh ? "结果" : "Result",
    ...cutContent(text),
    isExpanded: false,
  };
  if (isError) return block;

  if (toolName === TOOL_NAMES.WEB_SEARCH || toolName === "search") {
    const results = parseSearchResults(text);
    if (results) {
      block.type = "list";
      block.parsedItems = results.map((r) => ({ title: r.title, url: r.url, description: r.snippet }));
    }
    return block;
  }

  if (splitMcpToolName(toolName) && isJsonText(text)) {
    block.type = "json";
    block.language = "json";
  }
  return block;
}

function isJsonText(text: string): boolean {
  const t = text.trim();
  const framed = (t.startsWith("{") && t.endsWith("}")) || (t.startsWith("[") && t.endsWith("]"));
  if (!framed) return false;
  try {
    JSON.parse(t);
    return true;
  } catch {
    return false;
  }
}
