/**
 * Which tools a model call sees. Every turn offers the core tools, the tools
 * that keywords of the user's text and the turn number call for, and the
 * tools the model loaded earlier through `tool_search`; every other tool is
 * deferred: listed by name and a one-line summary in a prompt section, its
 * schema fetched on demand. Skills, agents and the caller narrow the set.
 * Also here: the scoring that `tool_search` uses and the per-turn prompt
 * sections about deferred tools, connected MCP tools and active skills.
 */

import { createLogger } from "../platform/logger";
import { joinPath } from "../platform/paths";
import { listAvailableTools } from "./registry";
import { toolService, type SkillRecord, type ToolServices } from "./services";
import { TOOL_NAMES } from "./common/toolNames";
import { buildAllowedToolValidators, matchToolPattern, type ToolInputValidator } from "./toolPatterns";
import type { ToolDefinition } from "./types";

const log = createLogger("toolSelection");

/** The agent loop's routing of the user's input, as far as tool selection reads it. */
export interface InputRoute {
  type: "skill" | "agent" | (string & {});
  skill?: { name: string; allowedTools?: string[]; blockedTools?: string[] };
  agent?: { name: string; tools?: string[]; disallowedTools?: string[] };
}

export interface ToolSelectionInput {
  userInput: string;
  computerUseEnabled: boolean;
  activeSkills: readonly SkillRecord[];
  /** The turn index: 0 for the run's first turn. */
  turnCount: number;
}

export interface ToolSelection {
  /** Offered with their schemas, in the order of the available-tools list. */
  tools: ToolDefinition[];
  /** Listed by name only; fetched through `tool_search`. */
  deferredTools: ToolDefinition[];
  inputValidators: Record<string, ToolInputValidator>;
}

/** Offered on every turn unless something filters them out. */
export const CORE_TOOLS: readonly string[] = [
  TOOL_NAMES.READ_FILE,
  TOOL_NAMES.WRITE_FILE,
  TOOL_NAMES.EDIT_FILE,
  TOOL_NAMES.LIST_DIRECTORY,
  TOOL_NAMES.SEARCH_FILES,
  TOOL_NAMES.FIND_FILES,
  TOOL_NAMES.RUN_COMMAND,
  TOOL_NAMES.WEB_SEARCH,
  TOOL_NAMES.HTTP_FETCH,
  TOOL_NAMES.REQUEST_WORKSPACE,
  TOOL_NAMES.USE_SKILL,
  TOOL_NAMES.DELEGATE_TO_AGENT,
  TOOL_NAMES.TOOL_SEARCH,
];

const CORE_TOOL_SET: ReadonlySet<string> = new Set(CORE_TOOLS);

export interface KeywordToolRule {
  /** Lower case; the rule matches when the lower-cased user text contains any of them. */
  keywords: readonly string[];
  tools: readonly string[];
}

/** Tried in this order; the tools of every matching rule are picked. */
export const KEYWORD_TOOL_RULES: readonly KeywordToolRule[] = [
  {
    keywords: ["定时", "计划", "每天", "每周", "自动执行", "schedule", "cron"],
    tools: [TOOL_NAMES.MANAGE_SCHEDULED_TASK],
  },
  {
    keywords: ["触发", "监听", "事件", "自动响应", "trigger", "webhook"],
    tools: [TOOL_NAMES.MANAGE_TRIGGER],
  },
  {
    keywords: ["文件变化", "文件监听", "新文件", "watch"],
    tools: [TOOL_NAMES.MANAGE_FILE_WATCH],
  },
  {
    keywords: ["图片", "图像", "照片", "画", "生成图", "image", "dall"],
    tools: [TOOL_NAMES.GENERATE_IMAGE, TOOL_NAMES.PROCESS_IMAGE],
  },
  {
    keywords: ["缩放", "裁剪", "压缩图", "转换格式", "resize", "crop"],
    tools: [TOOL_NAMES.PROCESS_IMAGE],
  },
  {
    keywords: ["剪贴板", "粘贴板", "复制的", "粘贴", "clipboard"],
    tools: [TOOL_NAMES.CLIPBOARD_READ, TOOL_NAMES.CLIPBOARD_WRITE],
  },
  {
    keywords: ["创建技能", "保存技能", "新技能", "修改技能", "创建代理", "新代理"],
    tools: [TOOL_NAMES.SKILL_MANAGE, TOOL_NAMES.SAVE_AGENT, TOOL_NAMES.TEST_SKILL_TRIGGER, TOOL_NAMES.IMPROVE_SKILL_DESCRIPTION],
  },
  {
    keywords: ["mcp", "工具服务", "缺少工具", "安装服务"],
    tools: [TOOL_NAMES.MANAGE_MCP_SERVER],
  },
  {
    keywords: ["之前", "上次", "最近", "记得", "回忆", "干了什么", "干了啥", "聊过", "做过", "历史", "recall", "记忆"],
    tools: [TOOL_NAMES.RECALL],
  },
  {
    keywords: ["记住", "记一下", "记下来", "别忘", "存一下", "存起来", "remember this", "帮我记"],
    tools: [TOOL_NAMES.UPDATE_MEMORY],
  },
  {
    keywords: ["通知我", "提醒我", "完成后通知", "notify"],
    tools: [TOOL_NAMES.SYSTEM_NOTIFY],
  },
  {
    keywords: [
      "截屏",
      "截图",
      "屏幕",
      "打开应用",
      "点击",
      "操控电脑",
      "操作电脑",
      "鼠标",
      "键盘",
      "screenshot",
      "click",
      "computer use",
      "帮我打开",
      "帮我点",
    ],
    tools: [TOOL_NAMES.COMPUTER],
  },
];

/**
 * Tools loaded through `tool_search`. Shared by all conversations and kept
 * until the interface reloads; a name in it counts as core from then on.
 */
const loadedDeferredTools = new Set<string>();

export function markDeferredToolLoaded(name: string): void {
  if (typeof name === "string" && name !== "") loadedDeferredTools.add(name);
}

/** Tools the user's text and the turn call for: keyword rules first, then by turn; no duplicates. */
export function pickContextualTools(selectionInput: ToolSelectionInput): string[] {
  const picked = new Set<string>();
  const input: Partial<ToolSelectionInput> = selectionInput ?? {};
  const text = typeof input.userInput === "string" ? input.userInput.toLowerCase() : "";
  for (const rule of KEYWORD_TOOL_RULES) {
    if (rule.keywords.some((keyword) => text.includes(keyword))) for (const tool of rule.tools) picked.add(tool);
  }

  // Without a usable turn index no turn-dependent tool is picked.
  const turn = typeof input.turnCount === "number" ? input.turnCount : Number.NaN;
  if (input.computerUseEnabled === true) picked.add(TOOL_NAMES.COMPUTER);
  if (Array.isArray(input.activeSkills) && input.activeSkills.length > 0) picked.add(TOOL_NAMES.READ_SKILL_FILE);
  if (turn >= 0 && turn <= 3) picked.add(TOOL_NAMES.REPORT_PLAN);
  if (turn === 0) picked.add(TOOL_NAMES.GET_SYSTEM_INFO);
  if (turn >= 1) picked.add(TOOL_NAMES.TODO_WRITE);
  if (turn >= 3) {
    picked.add(TOOL_NAMES.LOG_TASK_COMPLETION);
    picked.add(TOOL_NAMES.UPDATE_MEMORY);
  }
  return [...picked];
}

/** Core, picked and loaded tools keep their schemas; all others are deferred. Order is kept. */
export function splitDeferredTools(
  tools: readonly ToolDefinition[],
  pickedNames: readonly string[],
): { coreTools: ToolDefinition[]; deferredTools: ToolDefinition[] } {
  const picked = new Set(Array.isArray(pickedNames) ? pickedNames : []);
  const coreTools: ToolDefinition[] = [];
  const deferredTools: ToolDefinition[] = [];
  for (const tool of Array.isArray(tools) ? tools : []) {
    const name = tool.name;
    if (CORE_TOOL_SET.has(name) || picked.has(name) || loadedDeferredTools.has(name)) coreTools.push(tool);
    else deferredTools.push(tool);
  }
  return { coreTools, deferredTools };
}

function nonEmptyList(list: unknown): string[] | undefined {
  if (!Array.isArray(list)) return undefined;
  const names = list.filter((entry): entry is string => typeof entry === "string");
  return names.length > 0 ? names : undefined;
}

/**
 * The selection over a given list of tools; `selectTools` runs it over the
 * available tools.
 */
export function selectFromTools(
  allTools: readonly ToolDefinition[],
  route: InputRoute,
  hasBuiltinWebSearch: boolean,
  blockedTools?: readonly string[],
  selectionInput?: ToolSelectionInput,
): ToolSelection {
  let tools = Array.isArray(allTools) ? allTools.filter((tool) => tool !== null && typeof tool === "object") : [];
  let deferredTools: ToolDefinition[] = [];
  let inputValidators: Record<string, ToolInputValidator> = Object.create(null) as Record<string, ToolInputValidator>;
  const keep = (test: (name: string) => boolean): void => {
    tools = tools.filter((tool) => test(tool.name));
    deferredTools = deferredTools.filter((tool) => test(tool.name));
  };

  const skill = route?.skill;
  const allowedTools = nonEmptyList(skill?.allowedTools);
  if (allowedTools) {
    inputValidators = buildAllowedToolValidators(allowedTools).inputValidators;
    tools = tools.filter((tool) => allowedTools.some((pattern) => matchToolPattern(tool.name, pattern)));
  } else if (selectionInput) {
    const split = splitDeferredTools(tools, pickContextualTools(selectionInput));
    tools = split.coreTools;
    deferredTools = split.deferredTools;
  }

  const skillBlocked = nonEmptyList(skill?.blockedTools);
  if (skillBlocked) keep((name) => !skillBlocked.some((pattern) => matchToolPattern(name, pattern)));

  const agent = route?.agent;
  const agentTools = nonEmptyList(agent?.tools);
  if (agentTools) keep((name) => agentTools.includes(name));
  const agentDisallowed = nonEmptyList(agent?.disallowedTools);
  if (agentDisallowed) keep((name) => !agentDisallowed.includes(name));

  if (hasBuiltinWebSearch === true) keep((name) => name !== TOOL_NAMES.WEB_SEARCH);

  const callerBlocked = nonEmptyList(blockedTools);
  if (callerBlocked) keep((name) => !callerBlocked.includes(name));

  return { tools, deferredTools, inputValidators };
}

/** The tools offered to this turn's model call, those deferred, and the skill's input validators. */
export function selectTools(
  route: InputRoute,
  hasBuiltinWebSearch: boolean,
  blockedTools?: readonly string[],
  selectionInput?: ToolSelectionInput,
): ToolSelection {
  return selectFromTools(listAvailableTools(), route, hasBuiltinWebSearch, blockedTools, selectionInput);
}

function descriptionOf(tool: ToolDefinition): string {
  const description: unknown = tool.description;
  return typeof description === "string" ? description : "";
}

/**
 * The tools that best fit a search, best first: points for the whole query
 * in the name, and per word for the name containing or starting with it and
 * the description containing it. Tools without any point are left out.
 */
export function scoreToolsForQuery(query: string, tools: readonly ToolDefinition[], limit = 5): ToolDefinition[] {
  if (typeof query !== "string" || query.trim() === "" || !Array.isArray(tools)) return [];
  const q = query.trim().toLowerCase();
  const words = q.split(/\s+/).filter((word) => word !== "");
  const scored: Array<{ tool: ToolDefinition; score: number }> = [];
  for (const tool of tools) {
    if (tool === null || typeof tool !== "object" || typeof tool.name !== "string") continue;
    const name = tool.name.toLowerCase();
    const description = descriptionOf(tool).toLowerCase();
    let score = 0;
    if (name === q) score += 100;
    if (name.includes(q)) score += 50;
    for (const word of words) {
      if (name.includes(word)) score += 20;
      if (description.includes(word)) score += 5;
      if (name.startsWith(word)) score += 10;
    }
    if (score > 0) scored.push({ tool, score });
  }
  // The sort is stable: equal scores keep the input order.
  scored.sort((a, b) => b.score - a.score);
  const count = typeof limit === "number" && !Number.isNaN(limit) ? Math.max(0, limit) : 5;
  return scored.slice(0, count).map((entry) => entry.tool);
}

const SUMMARY_MAX_CHARS = 80;

/** The description up to its first "。" or line break, at most 80 characters. */
function summaryOf(tool: ToolDefinition): string {
  const firstSentence = descriptionOf(tool).split(/[。\r\n]/, 1)[0] ?? "";
  return Array.from(firstSentence).slice(0, SUMMARY_MAX_CHARS).join("");
}

export function buildDeferredToolsSection(deferredTools: readonly ToolDefinition[]): string {
  if (!Array.isArray(deferredTools) || deferredTools.length === 0) return "";
  const lines = ["## 延迟加载工具", "以下工具可用，但需要先通过 tool_search 获取完整参数后才能调用："];
  for (const tool of deferredTools) lines.push(`- ${tool.name} — ${summaryOf(tool)}`);
  return lines.join("\n");
}

const MCP_SEPARATOR = "__";

/** The offered MCP tools ("{server}__{tool}") grouped by server, servers in order of first appearance. */
export function buildMcpCapabilitiesSection(tools: readonly ToolDefinition[]): string {
  const byServer = new Map<string, string[]>();
  for (const tool of Array.isArray(tools) ? tools : []) {
    const name = typeof tool?.name === "string" ? tool.name : "";
    const at = name.indexOf(MCP_SEPARATOR);
    if (at < 0) continue;
    const server = name.slice(0, at);
    const list = byServer.get(server) ?? [];
    list.push(name.slice(at + MCP_SEPARATOR.length));
    byServer.set(server, list);
  }
  if (byServer.size === 0) return "";
  const lines = ["## 当前已连接的 MCP 工具"];
  for (const [server, names] of byServer) lines.push(`- ${server}: ${names.join(", ")}`);
  return lines.join("\n");
}

function isScriptFile(file: string): boolean {
  return file.startsWith("scripts/") || file.startsWith("scripts\\");
}

async function supportingFilesOf(
  loader: ToolServices["skillLoader"],
  name: string,
): Promise<string[]> {
  try {
    const files: unknown = await loader.listSupportingFiles(name);
    return Array.isArray(files) ? files.filter((file): file is string => typeof file === "string" && file !== "") : [];
  } catch (error) {
    log.warn(`listing the supporting files of skill "${name}" failed:`, error);
    return [];
  }
}

function skillContent(skill: SkillRecord, args: string, conversationId: string): string {
  const content = typeof skill.content === "string" ? skill.content : "";
  const substitute = toolService("substituteSkillArguments", "argument substitution of active skills");
  if (!substitute) return content;
  try {
    const result: unknown = substitute(content, args, skill.skillDir ?? "", conversationId);
    return typeof result === "string" ? result : content;
  } catch (error) {
    log.warn(`substituting the arguments of skill "${skill.name}" failed:`, error);
    return content;
  }
}

/**
 * The instructions of the conversation's active skills, with their
 * arguments filled in and their supporting files listed. Asynchronous
 * because the skill loader may list supporting files from disk.
 */
export async function buildActiveSkillsSection(
  activeSkillNames: readonly string[] | undefined,
  activeSkillArgs: Readonly<Record<string, string>> | undefined,
  conversationId: string,
): Promise<string> {
  if (!Array.isArray(activeSkillNames) || activeSkillNames.length === 0) return "";
  const loader = toolService("skillLoader", "the active-skills section");
  if (!loader) return "";
  const args = activeSkillArgs !== null && typeof activeSkillArgs === "object" ? activeSkillArgs : {};

  const blocks: string[] = [];
  for (const name of activeSkillNames) {
    if (typeof name !== "string") continue;
    let skill: SkillRecord | undefined;
    try {
      skill = loader.getSkill(name);
    } catch (error) {
      log.warn(`loading skill "${name}" failed:`, error);
    }
    if (!skill) continue;

    const given = Object.hasOwn(args, name) ? args[name] : undefined;
    const skillArgs = typeof given === "string" ? given : "";
    let block = `### ${name}\n${skillContent(skill, skillArgs, conversationId)}`;
    const files = await supportingFilesOf(loader, name);
    if (files.length > 0) {
      const lines = ["**Available reference files** (use `read_skill_file` tool to load when needed):"];
      for (const file of files) {
        const path = isScriptFile(file) && skill.skillDir ? ` (path: ${joinPath(skill.skillDir, file)})` : "";
        lines.push(`- ${file}${path}`);
      }
      block += `\n\n${lines.join("\n")}`;
    }
    blocks.push(block);
  }
  if (blocks.length === 0) return "";
  return `## Active Skill Instructions\n\n${blocks.join("\n\n")}`;
}
