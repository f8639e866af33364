/**
 * How the chat view talks about tool calls: the step type, label and one-line
 * summary of a call, the steps built straight from a message's tool calls when
 * no execution trace exists, and which files a run produced (its
 * deliverables). The failure test of result texts and the tool-pattern
 * language of skills live with the tool pipeline and are offered here as
 * well. Nothing here keeps state.
 */

import { perMessage, type PerMessage } from "./perMessage";
import { splitShellArgs } from "../skills/shellArgs";
import { isErrorResult } from "../tools/common/resultText";
import { TOOL_NAMES } from "../tools/common/toolNames";
import { mcpToolWritesFiles } from "../tools/mcpTools";

export { isErrorResult } from "../tools/common/resultText";
export {
  buildAllowedToolValidators,
  matchToolPattern,
  matchToolPermissionPattern,
  parseToolPattern,
  type AllowedToolValidators,
  type ParsedToolPattern,
  type ToolInputValidator,
} from "../tools/toolPatterns";

// ------------------------------------------------------------ families

export const READ_TOOLS: ReadonlySet<string> = new Set([TOOL_NAMES.READ_FILE, "read", "get_file_contents"]);
/** `write_file` and `edit_file` with their older names. */
export const WRITE_TOOLS: ReadonlySet<string> = new Set([TOOL_NAMES.WRITE_FILE, TOOL_NAMES.EDIT_FILE, "write", "edit"]);
export const CREATE_TOOLS: ReadonlySet<string> = new Set(["create_file", "create"]);
export const COMMAND_TOOLS: ReadonlySet<string> = new Set([TOOL_NAMES.RUN_COMMAND, "bash", "execute", "shell"]);
const SEARCH_TOOLS: ReadonlySet<string> = new Set(["search", "grep", "find"]);
const PLAIN_WRITE_TOOLS: ReadonlySet<string> = new Set([TOOL_NAMES.WRITE_FILE, "write"]);
const EDIT_TOOLS: ReadonlySet<string> = new Set([TOOL_NAMES.EDIT_FILE, "edit"]);

export type ToolStepType = "file-read" | "file-write" | "file-create" | "command" | "skill" | "tool";

export function getStepType(toolName: string): ToolStepType {
  if (READ_TOOLS.has(toolName)) return "file-read";
  if (WRITE_TOOLS.has(toolName)) return "file-write";
  if (CREATE_TOOLS.has(toolName)) return "file-create";
  if (COMMAND_TOOLS.has(toolName)) return "command";
  if (toolName === TOOL_NAMES.USE_SKILL) return "skill";
  return "tool";
}

// ------------------------------------------------------------ inputs

type Input = Record<string, unknown>;

function asInput(input: unknown): Input {
  return typeof input === "object" && input !== null && !Array.isArray(input) ? (input as Input) : {};
}

/** The first of the keys whose value is a non-empty text. */
function textOf(input: Input, ...keys: string[]): string | undefined {
  for (const key of keys) {
    const value = input[key];
    if (typeof value === "string" && value !== "") return value;
  }
  return undefined;
}

/** The file a tool works on: `path`, else `file_path`, else `filePath`. */
export const inputPath = (input: unknown): string | undefined => textOf(asInput(input), "path", "file_path", "filePath");
/** The command of a command tool: `command`, else `cmd`. */
export const inputCommand = (input: unknown): string | undefined => textOf(asInput(input), "command", "cmd");

/** The last segment after "/" or "\"; the whole path when that segment is empty. */
export function lastPathSegment(path: string): string {
  const segment = path.split(/[/\\]/).at(-1) ?? "";
  return segment === "" ? path : segment;
}

const cut = (text: string, limit: number): string => (text.length > limit ? `${text.slice(0, limit)}...` : text);

// ------------------------------------------------------------ labels

export interface ToolStepDescription {
  label: string;
  detail?: string;
}

const isChinese = (locale: string | undefined): boolean => typeof locale === "string" && locale.startsWith("zh");

/** The timeline label and detail of a tool call, in Chinese for "zh…" locales and English otherwise. */
export function describeToolStep(toolName: string, toolInput: unknown, locale: string = "zh-CN"): ToolStepDescription {
  const zh = isChinese(locale);
  const input = asInput(toolInput);
  const path = inputPath(input);
  const fileStep = (zhVerb: string, enVerb: string): ToolStepDescription => {
    if (path === undefined) return { label: zh ? `${zhVerb}文件` : `${enVerb} file`, detail: path };
    return { label: `${zh ? zhVerb : enVerb} ${lastPathSegment(path)}`, detail: path };
  };

  if (READ_TOOLS.has(toolName)) return fileStep("读取", "Read");
  if (PLAIN_WRITE_TOOLS.has(toolName)) return fileStep("写入", "Write");
  if (EDIT_TOOLS.has(toolName)) return fileStep("修改", "Edit");
  if (CREATE_TOOLS.has(toolName)) return fileStep("创建", "Create");
  if (COMMAND_TOOLS.has(toolName)) {
    const command = inputCommand(input);
    if (command === undefined) return { label: zh ? "执行命令" : "Run command" };
    return { label: `${zh ? "执行" : "Run"} ${cut(command, 20)}`, detail: command };
  }
  if (SEARCH_TOOLS.has(toolName)) {
    const query = textOf(input, "query", "pattern");
    if (query === undefined) return { label: zh ? "搜索" : "Search" };
    return { label: `${zh ? "搜索" : "Search"} "${cut(query, 15)}"`, detail: query };
  }
  if (toolName === TOOL_NAMES.USE_SKILL) {
    const skill = textOf(input, "skill_name");
    const label = skill === undefined ? (zh ? "使用技能" : "Use skill") : zh ? `使用技能 ${skill}` : `Use skill ${skill}`;
    return { label, detail: textOf(input, "context") };
  }
  return { label: zh ? `调用 ${toolName}` : `Call ${toolName}` };
}

// ------------------------------------------------------------ legacy steps

/** The least a tool call carries for the functions here. */
export interface ToolCallLike {
  id?: string;
  name: string;
  input: Record<string, unknown>;
  result?: string;
  isExecuting?: boolean;
}

export type LegacyStepStatus = "pending" | "running" | "completed" | "error";

/** A timeline step built from a message's tool calls when there is no execution trace. */
export interface LegacyStep {
  id: string;
  type: ToolStepType | "thinking";
  label: string;
  detail?: string;
  status: LegacyStepStatus;
  /** ms */
  timestamp: number;
  /** Seconds. */
  duration?: number;
  toolName?: string;
  toolInput?: Record<string, unknown>;
  toolResult?: string;
}

const hasResult = (call: ToolCallLike): call is ToolCallLike & { result: string } => typeof call.result === "string";

const thinkingLabel = (zh: boolean) => (zh ? "思考中..." : "Thinking...");

const skillLabel = (name: string, zh: boolean) => (zh ? `使用 /${name} 技能` : `Use /${name} skill`);

/**
 * The steps of a run without a trace: the user's skill, the thinking, then
 * one step per tool call (a `use_skill` call without a skill name gives none),
 * labelled in the given locale's language.
 */
export function buildLegacySteps(
  toolCalls: readonly ToolCallLike[],
  thinking?: string | null,
  agentStatus?: string | null,
  skill?: { name: string; description?: string } | null,
  thinkingDuration?: number | null,
  locale: string = "zh-CN",
): LegacyStep[] {
  const now = Date.now();
  const calls = Array.isArray(toolCalls) ? toolCalls : [];
  const steps = leadingSteps(calls, thinking, agentStatus, skill, thinkingDuration, locale, now);
  for (const step of callSteps(calls, 0, locale, now)) steps.push(step);
  return steps;
}

/** The skill and thinking steps that open a run's legacy steps. */
function leadingSteps(
  calls: readonly ToolCallLike[],
  thinking: string | null | undefined,
  agentStatus: string | null | undefined,
  skill: { name: string; description?: string } | null | undefined,
  thinkingDuration: number | null | undefined,
  locale: string,
  now: number,
): LegacyStep[] {
  const zh = isChinese(locale);
  const steps: LegacyStep[] = [];
  if (skill) {
    const status: LegacyStepStatus = calls.some(hasResult) ? "completed" : calls.some((c) => c.isExecuting) ? "running" : "pending";
    steps.push({ id: "skill", type: "skill", label: skillLabel(skill.name, zh), detail: skill.description, status, timestamp: now - 2000 });
  }

  if (typeof thinking === "string" && thinking !== "") {
    const step: LegacyStep = {
      id: "thinking",
      type: "thinking",
      label: thinkingLabel(zh),
      detail: thinking,
      status: thinkingDuration ? "completed" : "running",
      timestamp: now - 1000,
    };
    if (typeof thinkingDuration === "number") step.duration = thinkingDuration;
    steps.push(step);
  } else if (agentStatus === "thinking") {
    steps.push({ id: "thinking", type: "thinking", label: thinkingLabel(zh), status: "running", timestamp: now });
  }
  return steps;
}

/** One step per tool call (none for a `use_skill` call without a skill name); `first` is the index of `calls[0]` in the run. */
function callSteps(calls: readonly ToolCallLike[], first: number, locale: string, now: number): LegacyStep[] {
  const zh = isChinese(locale);
  const steps: LegacyStep[] = [];
  calls.forEach((call, offset) => {
    const input = asInput(call.input);
    const id = call.id ?? `tool-${first + offset}`;
    const finished = (failed: (result: string) => boolean): LegacyStepStatus =>
      call.isExecuting ? "running" : hasResult(call) ? (failed(call.result) ? "error" : "completed") : "pending";
    const common = { id, timestamp: now, toolName: call.name, toolInput: input, toolResult: call.result };

    if (call.name === TOOL_NAMES.USE_SKILL) {
      const name = textOf(input, "skill_name");
      if (name === undefined) return;
      steps.push({
        ...common,
        type: "skill",
        label: skillLabel(name, zh),
        detail: textOf(input, "context"),
        // A skill's text reports its own trouble; any mention of an error counts.
        status: finished((result) => /error/i.test(result)),
      });
      return;
    }
    const { label, detail } = describeToolStep(call.name, input, locale);
    steps.push({ ...common, type: getStepType(call.name), label, detail, status: finished(isErrorResult) });
  });
  return steps;
}

type WithCalls = { toolCalls?: readonly ToolCallLike[] };

/**
 * `buildLegacySteps` for a run read again and again while it grows (the chat
 * view renders the run's turn on every change of one of its messages): the
 * steps of the calls of the leading messages that are the same objects as in
 * the last call (the store replaces a message on every change) are reused, so
 * a change to the last message rebuilds the steps of that message only. A
 * reused step keeps the time it was built at.
 */
export function legacyStepsBuilder() {
  // Per message of the last call: where its calls end in the run, and the steps of its calls.
  let localeBefore = "";
  let callsEnd: PerMessage<number, WithCalls> | null = null;
  let callStepsBefore: PerMessage<LegacyStep, WithCalls> | null = null;
  return (
    messages: readonly WithCalls[],
    thinking?: string | null,
    agentStatus?: string | null,
    skill?: { name: string; description?: string } | null,
    thinkingDuration?: number | null,
    locale: string = "zh-CN",
  ): LegacyStep[] => {
    const now = Date.now();
    if (locale !== localeBefore) {
      callsEnd = null;
      callStepsBefore = null;
      localeBefore = locale;
    }
    const ends = perMessage(callsEnd, messages, (m, into) => {
      into.push((into.at(-1) ?? 0) + (m.toolCalls?.length ?? 0));
    });
    const steps = perMessage(callStepsBefore, messages, (m, into, i) => {
      for (const step of callSteps(m.toolCalls ?? [], i > 0 ? ends.out[i - 1]! : 0, locale, now)) into.push(step);
    });
    callsEnd = ends;
    callStepsBefore = steps;
    // Only the skill step looks at all the calls.
    const allCalls = skill ? messages.flatMap((m) => m.toolCalls ?? []) : [];
    return leadingSteps(allCalls, thinking, agentStatus, skill, thinkingDuration, locale, now).concat(steps.out);
  };
}

// ------------------------------------------------------------ summaries

const SCHEDULED_TASK_SUMMARIES: Record<string, { zh: string; en: string }> = {
  create: { zh: "成功创建定时任务", en: "Created scheduled task" },
  list: { zh: "已列出定时任务", en: "Listed scheduled tasks" },
  update: { zh: "成功更新定时任务", en: "Updated scheduled task" },
  delete: { zh: "成功删除定时任务", en: "Deleted scheduled task" },
  pause: { zh: "已暂停定时任务", en: "Paused scheduled task" },
  resume: { zh: "已恢复定时任务", en: "Resumed scheduled task" },
};

/** One line that says how a finished tool call went: Chinese for "zh…" locales, English otherwise. */
export function summarizeToolResult(toolName: string, toolInput: unknown, result: string, locale: string): string {
  const zh = typeof locale === "string" && locale.startsWith("zh");
  const input = asInput(toolInput);
  const text = typeof result === "string" ? result : "";
  const ok = !isErrorResult(text);
  const lines = text.split("\n").filter((line) => line.trim() !== "").length;
  const path = inputPath(input);
  const name = path === undefined ? undefined : lastPathSegment(path);
  const fileLine = (zhOk: string, enOk: string, enTail: string, zhFail: string, enFail: string) =>
    zh ? (ok ? `${zhOk}${name ?? "文件"}` : zhFail) : ok ? `${enOk}${name ?? "file"}${enTail}` : enFail;

  if (toolName === TOOL_NAMES.LIST_DIRECTORY) return zh ? `成功列出 ${lines} 个文件和文件夹` : `Listed ${lines} files and folders`;
  if (READ_TOOLS.has(toolName)) return fileLine("成功读取 ", "Read ", " successfully", "读取失败", "Failed to read");
  if (PLAIN_WRITE_TOOLS.has(toolName)) return fileLine("成功写入 ", "Wrote to ", " successfully", "写入失败", "Failed to write");
  if (EDIT_TOOLS.has(toolName)) return fileLine("成功修改 ", "Edited ", " successfully", "修改失败", "Failed to edit");
  if (CREATE_TOOLS.has(toolName)) return fileLine("成功创建 ", "Created ", " successfully", "创建失败", "Failed to create");
  if (COMMAND_TOOLS.has(toolName)) {
    const command = inputCommand(input);
    const cmd = command === undefined ? "" : cut(command, 15);
    if (!ok) return zh ? "执行失败" : "Command failed";
    return zh ? `命令执行成功${cmd === "" ? "" : `：${cmd}`}` : `Command executed${cmd === "" ? "" : `: ${cmd}`} successfully`;
  }
  if (toolName === TOOL_NAMES.GET_SYSTEM_INFO) return zh ? "获取系统信息成功" : "Got system info";
  if (SEARCH_TOOLS.has(toolName)) return zh ? `搜索完成，找到 ${lines} 条结果` : `Search complete, found ${lines} results`;
  if (toolName === TOOL_NAMES.MANAGE_SCHEDULED_TASK) {
    if (!ok) return zh ? "操作失败" : "Operation failed";
    const action = textOf(input, "action");
    const summary = action !== undefined && Object.hasOwn(SCHEDULED_TASK_SUMMARIES, action) ? SCHEDULED_TASK_SUMMARIES[action] : undefined;
    if (!summary) return zh ? "操作成功" : "Completed";
    if (!zh) return summary.en;
    const taskName = action === "create" ? textOf(input, "name") : undefined;
    return taskName === undefined ? summary.zh : `${summary.zh}「${taskName}」`;
  }
  return zh ? (ok ? "执行成功" : "执行失败") : ok ? "Completed successfully" : "Failed";
}

// ------------------------------------------------------------ paths in text

const CHINESE_ACTION_PHRASES = ["已保存到", "已保存", "输出到", "写入到", "生成到", "导出到", "已创建", "已生成", "生成了", "生成完成", "创建了", "创建于"];
const ENGLISH_ACTION_PHRASES = ["saved to", "output to", "written to", "exported to", "generated at", "created at", "created"];
const LOCATION_PHRASES = ["Output file", "输出文件", "文件位置", "文件路径", "保存在", "保存到"];
const SAVE_PHRASES = [...CHINESE_ACTION_PHRASES, "Output file", "输出文件", "文件位置", "文件路径", "保存在", "保存到", ...ENGLISH_ACTION_PHRASES];

const alternation = (phrases: readonly string[]) => `(?:${phrases.join("|")})`;
/** Never inside a bare path. */
const STOP = `\\s"'\`,，。、;；`;
const ABSOLUTE_START = `(?:[A-Za-z]:\\\\|/|~/)`;
const BARE_ABSOLUTE = `(${ABSOLUTE_START}[^${STOP}]*)`;
const QUOTED = (quote: string) => `${quote}([^${quote}\\n]*\\.\\w{1,10})${quote}`;
const LEAD = `\\s*[:：]?\\s*`;

/** Tried in this order; each match's first group is a candidate. */
const PATH_PATTERNS: readonly RegExp[] = [
  new RegExp(`${alternation(SAVE_PHRASES)}${LEAD}${QUOTED("`")}`, "gi"),
  new RegExp(`${alternation(SAVE_PHRASES)}${LEAD}${QUOTED("'")}`, "gi"),
  new RegExp(`${alternation(SAVE_PHRASES)}${LEAD}${QUOTED('"')}`, "gi"),
  new RegExp(`${alternation(CHINESE_ACTION_PHRASES)}${LEAD}${BARE_ABSOLUTE}`, "g"),
  new RegExp(`${alternation(ENGLISH_ACTION_PHRASES)}${LEAD}${BARE_ABSOLUTE}`, "gi"),
  new RegExp(
    `${alternation(LOCATION_PHRASES)}\\s*[:：]\\s*((?:${ABSOLUTE_START}|[^${STOP}/\\\\])[^${STOP}]*\\.\\w{1,10})(?=[${STOP}]|$)`,
    "gi",
  ),
  new RegExp(`(?:->|→)\\s*${BARE_ABSOLUTE}`, "g"),
];

const FILE_LIKE = /\.\w{1,10}$/;
/** Ends with "." and 1 to 10 word characters. */
export const isFileLike = (path: string): boolean => FILE_LIKE.test(path);

const LEADING_MARKS = /^[*_`]+/;
const TRAILING_MARKS = /[*_`~)）\]】}"'。，,;；:：]+$/;

/** A path as a model wrote it in prose, without the marks around it. */
export function cleanAnnouncedPath(candidate: string): string {
  return candidate.replace(LEADING_MARKS, "").replace(TRAILING_MARKS, "").replace(/\.+$/, "");
}

/** The file paths a text announces as saved or produced, in the order found, without repeats. */
export function extractPathsFromText(text: string): string[] {
  if (typeof text !== "string" || text === "") return [];
  const found: string[] = [];
  for (const pattern of PATH_PATTERNS) {
    for (const match of text.matchAll(pattern)) {
      const path = cleanAnnouncedPath(match[1] ?? "");
      if (isFileLike(path) && !found.includes(path)) found.push(path);
    }
  }
  return found;
}

// ------------------------------------------------------------ deliverables

export type DeliverableOperation = "read" | "create" | "write";

export interface Deliverable {
  /** Backslashes turned into "/". */
  path: string;
  operation: DeliverableOperation;
}

export interface ExtractDeliverablesOptions {
  /** "deliverables" (the default): what a run produced for the user; "file-ops": every file it touched. */
  mode?: "deliverables" | "file-ops";
  /** Default: true in "file-ops" mode, false otherwise. */
  includeReads?: boolean;
}

export const DELIVERABLE_EXTENSIONS: ReadonlySet<string> = new Set(
  "pptx ppt docx doc pdf xlsx xls csv png jpg jpeg gif webp svg html htm md txt json yaml yml".split(" "),
);
export const NOISE_EXTENSIONS: ReadonlySet<string> = new Set("log tmp bak cache lock pid".split(" "));
export const SCRIPT_EXTENSIONS: ReadonlySet<string> = new Set("py js ts sh bash rb pl lua r bat ps1 cmd zsh fish".split(" "));

/** The text after the last ".", in lower case; empty without a dot. */
function extensionOf(path: string): string {
  const dot = path.lastIndexOf(".");
  return dot < 0 ? "" : path.slice(dot + 1).toLowerCase();
}

const normalizePath = (path: string) => path.replace(/\\/g, "/");

const DELIVERABLE_LEADING = /^(?:[*_`]|~(?!\/))+/;
const DELIVERABLE_TRAILING = /[*_`~)）\]】}"'。，,;；:：.]+$/;

/** The text after "{marker}: " up to the end of its line, at the first such place. */
function announcedAfter(result: string, markers: readonly string[]): string | undefined {
  const match = new RegExp(`(?:${markers.join("|")}): ([^\\n]*)`).exec(result);
  return match?.[1];
}

const EXIT_CODE = /exit code:\s*(-?\d+)/;
const SANDBOX_BLOCKED = "[sandbox-blocked]";

function commandFailed(result: string): boolean {
  const exit = EXIT_CODE.exec(result);
  if (exit) return exit[1] !== "0";
  return result.includes(SANDBOX_BLOCKED);
}

/** The standard-output section of a command result, or the whole result without one. */
function standardOutput(result: string): string {
  const match = /^stdout:[ \t]*\r?\n([\s\S]*?)(?=\n\nstderr:|\n\nexit code:|$)/.exec(result);
  return match ? (match[1] ?? "") : result;
}

const READ_ONLY_COMMANDS: readonly RegExp[] = [
  /^python3?(?:\s+-[A-Za-z])*\s+-m\s+markitdown(?=\s|$)/,
  /^(?:head|tail|less|more|ls|file|stat|wc)(?=\s|$)/,
];

function onlyReads(command: string): boolean {
  if (/^cat(?=\s|$)/.test(command) && !command.includes(">")) return true;
  if (/^unzip(?=\s)/.test(command) && /\s-[ltv](?=\s|$)/.test(command)) return true;
  return READ_ONLY_COMMANDS.some((form) => form.test(command));
}

const SHELL_COMPOSITION = ["|", ";", "<", ">", "`", "&&", "||", "$("];

/** Sources and destination of a plain `cp` or `mv`; null for any other command. */
function simpleCopyOrMove(command: string): { sources: string[]; destination: string } | null {
  const verb = /^(?:mv|cp)(?=\s|$)/.exec(command);
  if (!verb || SHELL_COMPOSITION.some((mark) => command.includes(mark))) return null;
  const args = splitShellArgs(command.slice(verb[0].length)).filter((arg) => !arg.startsWith("-"));
  if (args.length < 2) return null;
  return { sources: args.slice(0, -1), destination: args.at(-1)! };
}

const QUOTED_ABSOLUTE = /"((?:\/|~\/)[^"]*)"|'((?:\/|~\/)[^']*)'/g;

/** Base name for the script check: after the last "/", or after the last "\" in a path without "/". */
function scriptBaseName(path: string): string {
  const separator = path.includes("/") ? "/" : "\\";
  return path.slice(path.lastIndexOf(separator) + 1);
}

/** The files a run's tool calls read, created or wrote, from the calls that succeeded. */
export function extractDeliverables(toolCalls: readonly ToolCallLike[], options: ExtractDeliverablesOptions = {}): Deliverable[] {
  const mode = options.mode ?? "deliverables";
  const includeReads = options.includeReads ?? mode === "file-ops";
  const calls = Array.isArray(toolCalls) ? toolCalls : [];
  let listed: Deliverable[] = [];

  const passesModeFilter = (path: string) =>
    mode === "deliverables" ? DELIVERABLE_EXTENSIONS.has(extensionOf(path)) : !NOISE_EXTENSIONS.has(extensionOf(path));

  const add = (raw: string | undefined, operation: DeliverableOperation) => {
    if (typeof raw !== "string") return;
    const path = normalizePath(raw.replace(DELIVERABLE_LEADING, "").replace(DELIVERABLE_TRAILING, "").trim());
    if (path === "") return;
    if (mode === "file-ops" && NOISE_EXTENSIONS.has(extensionOf(path))) return;
    const existing = listed.find((entry) => entry.path === path);
    if (existing) {
      if (operation !== "read" && existing.operation === "read") existing.operation = operation;
      return;
    }
    listed.push({ path, operation });
  };

  const addCommandPaths = (command: string) => {
    const copy = simpleCopyOrMove(command);
    if (copy) {
      const sources = copy.sources.map(normalizePath);
      listed = listed.filter((entry) => !sources.includes(entry.path));
      const destination = normalizePath(copy.destination);
      for (const source of sources) {
        const target = isFileLike(destination) ? destination : `${destination.replace(/\/+$/, "")}/${lastPathSegment(source)}`;
        if (passesModeFilter(target)) add(target, "create");
      }
      return;
    }
    const wanted = (path: string) => isFileLike(path) && passesModeFilter(path);
    const quoted = [...command.matchAll(QUOTED_ABSOLUTE)].map((m) => m[1] ?? m[2] ?? "").filter(wanted);
    const paths = quoted.length > 0 ? quoted : command.split(/\s+/).filter((word) => /^(?:\/|~\/)/.test(word) && wanted(word));
    for (const path of paths) add(path, "create");
  };

  for (const call of calls) {
    if (!hasResult(call) || isErrorResult(call.result)) continue;
    const { name, result } = call;
    const input = asInput(call.input);
    const path = inputPath(input);

    if (READ_TOOLS.has(name)) {
      if (includeReads) add(path, "read");
    } else if (CREATE_TOOLS.has(name)) {
      add(path, "create");
    } else if (WRITE_TOOLS.has(name)) {
      add(path, "write");
    } else if (name === TOOL_NAMES.GENERATE_IMAGE) {
      add(announcedAfter(result, ["图片已保存到", "Image saved to"]), "create");
    } else if (name === TOOL_NAMES.PROCESS_IMAGE) {
      const announced = announcedAfter(result, ["Image processed successfully", "图片处理成功"]);
      add(announced ?? textOf(input, "output_path"), "create");
    } else if (name === TOOL_NAMES.COMPUTER) {
      add(announcedAfter(result, ["Screenshot saved to"]), "create");
    } else if (COMMAND_TOOLS.has(name)) {
      if (commandFailed(result)) continue;
      for (const announced of extractPathsFromText(standardOutput(result))) add(announced, "create");
      const command = inputCommand(input)?.trim();
      if (command !== undefined && command !== "" && !onlyReads(command)) addCommandPaths(command);
    } else if (name === TOOL_NAMES.DELEGATE_TO_AGENT) {
      for (const announced of extractPathsFromText(result)) add(announced, "create");
    } else if (name.includes("__")) {
      // What a server's reader was handed, or quotes from a file it read,
      // is no file the run made.
      if (!mcpToolWritesFiles(name)) {
        if (includeReads && path !== undefined && isFileLike(path)) add(path, "read");
        continue;
      }
      for (const key of ["path", "file_path", "filePath", "output_path", "outputPath", "destination"]) {
        const value = input[key];
        if (typeof value === "string" && isFileLike(value)) add(value, "create");
      }
      for (const announced of extractPathsFromText(result)) add(announced, "create");
    }
  }

  if (mode === "deliverables") {
    // Scripts the run only ran are tools of the work, not its results.
    const commands = calls
      .filter((call) => COMMAND_TOOLS.has(call.name) && hasResult(call))
      .map((call) => inputCommand(call.input))
      .filter((command): command is string => command !== undefined);
    listed = listed.filter(
      (entry) =>
        !SCRIPT_EXTENSIONS.has(extensionOf(entry.path)) ||
        !commands.some((command) => command.includes(entry.path) || command.includes(scriptBaseName(entry.path))),
    );
  }
  return listed;
}
