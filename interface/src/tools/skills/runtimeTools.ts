/**
 * The tools through which the model uses skills during a conversation:
 * use_skill activates one for the rest of the run, read_skill_file and
 * skill_view read its files without activating anything, tool_search loads
 * deferred tools. save_agent and the two trigger tools live beside this file
 * and are collected here. Every tool answers a text; "Error:" marks a failure.
 */

import { useChatStore } from "../../chat/store/chatStore";
import { useSettingsStore } from "../../settings/settingsStore";
import { skillLoader } from "../../skills/skillLoader";
import type { SkillDefinition } from "../../skills/types";
import { TOOL_NAMES } from "../common/toolNames";
import type { ToolContext, ToolDefinition } from "../types";
import { saveAgentTool } from "./saveAgent";
import { hasSkillHooks, startSkillHooks } from "./skillHooks";
import { improveSkillDescriptionTool, testSkillTriggerTool } from "./triggerTools";

export { saveAgentTool } from "./saveAgent";
export { buildTriggerTestSkillList, improveSkillDescriptionTool, testSkillTriggerTool, TRIGGER_TEST_QUERY_LIMIT } from "./triggerTools";

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** The names of every registered skill except drafts, in registry order. */
function nonDraftNames(): string[] {
  return skillLoader.getAvailableSkills().map((skill) => skill.name);
}

const fileList = (files: readonly string[]) => files.map((file) => `- ${file}`).join("\n");

// ------------------------------------------------------------ use_skill

/** The tool call's conversation, else the one on screen. */
function conversationOf(context: ToolContext): string | undefined {
  if (context.conversationId) return context.conversationId;
  return useChatStore.getState().activeConversationId ?? undefined;
}

function activeSkillsOf(conversationId: string): readonly string[] {
  return useChatStore.getState().conversations[conversationId]?.activeSkills ?? [];
}

function activate(conversationId: string, names: readonly string[], name: string, args: string): void {
  useChatStore.setState((s) => {
    const conversation = s.conversations[conversationId];
    if (!conversation) return;
    const active = conversation.activeSkills ?? [];
    for (const added of names) if (!active.includes(added)) active.push(added);
    conversation.activeSkills = active;
    if (args !== "") conversation.activeSkillArgs = { ...(conversation.activeSkillArgs ?? {}), [name]: args };
  });
}

/** The chained skills that exist and are not disabled; they come along without context or hooks. */
function chainedSkills(skill: SkillDefinition, disabled: ReadonlySet<string>): string[] {
  const chain = Array.isArray(skill.chain) ? skill.chain : [];
  return chain.filter((name): name is string => typeof name === "string" && !disabled.has(name) && skillLoader.getSkill(name) !== undefined);
}

function loadedAnswer(skill: SkillDefinition, args: string): string {
  const lines = [`已加载技能 "${skill.name}": ${skill.description}`];
  if (args !== "") lines.push(`用户上下文: ${args}`);
  lines.push("技能指令已注入本轮系统提示，任务结束后自动释放。");
  return lines.join("\n");
}

async function useSkill(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  const name = text(input.skill_name).replace(/^\/+/, "");
  const args = text(input.context);
  const disabled = new Set(useSettingsStore.getState().disabledSkills);
  if (disabled.has(name)) return `Error: Skill "${name}" is disabled. The user can enable it in Toolbox → Skills.`;
  const skill = skillLoader.getSkill(name);
  if (!skill) return `Error: Skill "${name}" not found. Available skills: ${nonDraftNames().join(", ")}`;

  const conversationId = conversationOf(context);
  if (conversationId === undefined) return loadedAnswer(skill, args);
  if (activeSkillsOf(conversationId).includes(skill.name)) {
    return `技能 "${skill.name}" 已在本对话激活，无需重复调用。直接根据已注入的技能指令继续工作。`;
  }
  activate(conversationId, [skill.name], skill.name, args);
  if (hasSkillHooks(skill)) {
    // A run that ended while the user was asked keeps no hooks.
    const stillWanted = () => activeSkillsOf(conversationId).includes(skill.name);
    await startSkillHooks(skill, conversationId, { loopId: context.loopId, stillWanted });
  }
  activate(conversationId, chainedSkills(skill, disabled), skill.name, "");
  return loadedAnswer(skill, args);
}

export const useSkillTool: ToolDefinition = {
  name: TOOL_NAMES.USE_SKILL,
  description:
    "加载技能来辅助当前任务。技能指令会注入本轮系统提示（任务结束后自动释放）。当用户请求匹配某个技能的 TRIGGER 条件时使用。返回加载确认。",
  inputSchema: {
    type: "object",
    properties: {
      skill_name: { type: "string", description: 'The name of the skill to use (e.g., "explain-code", "write-tests")' },
      context: { type: "string", description: "Additional context or arguments to pass to the skill" },
    },
    required: ["skill_name"],
  },
  isConcurrencySafe: false,
  execute: useSkill,
};

// ------------------------------------------------------------ read_skill_file

async function readSkillFile(input: Record<string, unknown>): Promise<string> {
  const name = text(input.skill_name);
  const path = text(input.path);
  if (path.includes("..")) return 'Error: Path must not contain ".." (path traversal not allowed).';
  const found = await skillLoader.loadSupportingFile(name, path);
  if (typeof found === "string") return found;
  const files = await skillLoader.listSupportingFiles(name);
  if (files.length === 0) return `Error: File "${path}" not found in skill "${name}", or skill does not exist.`;
  return `Error: File "${path}" not found in skill "${name}".\nAvailable files:\n${fileList(files)}`;
}

export const readSkillFileTool: ToolDefinition = {
  name: TOOL_NAMES.READ_SKILL_FILE,
  description: "读取已激活技能目录中的辅助文件（参考文档、模板、示例等）。当技能的 SKILL.md 中引用了支持文件时使用。",
  inputSchema: {
    type: "object",
    properties: {
      skill_name: { type: "string", description: "Name of the skill" },
      path: { type: "string", description: 'Relative path within the skill directory, e.g. "reference.md" or "examples/api.md"' },
    },
    required: ["skill_name", "path"],
  },
  isConcurrencySafe: false,
  execute: readSkillFile,
};

// ------------------------------------------------------------ skill_view

const SAMPLE_SIZE = 10;

async function viewSupportingFile(skill: SkillDefinition, filePath: string): Promise<string> {
  if (filePath.includes("..")) return 'Error: file_path must not contain "..". Use a path relative to the skill directory.';
  const found = await skillLoader.loadSupportingFile(skill.name, filePath);
  if (typeof found === "string") return found;
  const files = await skillLoader.listSupportingFiles(skill.name);
  if (files.length === 0) return `Error: file "${filePath}" not found in skill "${skill.name}" (skill has no supporting files).`;
  return `Error: file "${filePath}" not found in skill "${skill.name}".\nAvailable supporting files:\n${fileList(files)}`;
}

async function viewSkill(input: Record<string, unknown>): Promise<string> {
  const name = text(input.name);
  const skill = skillLoader.getSkill(name);
  if (!skill) {
    const names = nonDraftNames();
    const sample = names.length > 0 ? ` Available (sample): ${names.slice(0, SAMPLE_SIZE).join(", ")}` : "";
    return `Error: skill "${name}" not found.${sample}`;
  }
  const filePath = text(input.file_path);
  if (filePath !== "") return viewSupportingFile(skill, filePath);
  const view = {
    name: skill.name,
    description: skill.description,
    source: skill.source,
    trigger: skill.trigger,
    do_not_trigger: skill.doNotTrigger,
    content: skill.content,
    supporting_files: await skillLoader.listSupportingFiles(skill.name),
  };
  return JSON.stringify(view, null, 2);
}

export const skillViewTool: ToolDefinition = {
  name: TOOL_NAMES.SKILL_VIEW,
  description:
    "查看一个技能的完整 SKILL.md 内容（不激活 routing）。可选传 file_path 读取该技能目录下的支撑文件（references / templates / scripts / assets）。用途：仅凭 description 无法判断是否匹配时先 view 再决定要不要 use_skill；或查看支撑文件里的参考材料、模板。",
  inputSchema: {
    type: "object",
    properties: {
      name: { type: "string", description: "要查看的技能名。" },
      file_path: {
        type: "string",
        description: '可选：支撑文件在技能目录下的相对路径，如 "references/api.md"。不传则返回 SKILL.md 完整内容 + 支撑文件列表。',
      },
    },
    required: ["name"],
  },
  isConcurrencySafe: true,
  execute: viewSkill,
};

// ------------------------------------------------------------ tool_search

const DEFAULT_SEARCH_RESULTS = 5;

function toolBlock(tool: ToolDefinition): string {
  const description = typeof tool.description === "string" ? tool.description : "";
  return `### ${tool.name}\n${description}\n\n参数 Schema:\n\`\`\`json\n${JSON.stringify(tool.inputSchema, null, 2)}\n\`\`\``;
}

async function searchTools(input: Record<string, unknown>): Promise<string> {
  const query = text(input.query);
  const max = typeof input.max_results === "number" && Number.isFinite(input.max_results) ? input.max_results : DEFAULT_SEARCH_RESULTS;
  // Loaded on use: the registry itself lists this tool.
  const [{ listAvailableTools }, { markDeferredToolLoaded, scoreToolsForQuery }] = await Promise.all([
    import("../registry"),
    import("../selection"),
  ]);
  const found = scoreToolsForQuery(query, listAvailableTools(), max);
  if (found.length === 0) return `未找到匹配 "${query}" 的工具。请尝试其他关键词。`;
  for (const tool of found) markDeferredToolLoaded(tool.name);
  return `找到 ${found.length} 个工具：\n\n${found.map(toolBlock).join("\n\n---\n\n")}\n\n以上工具已加载，可以在后续回合中直接调用。`;
}

export const toolSearchTool: ToolDefinition = {
  name: TOOL_NAMES.TOOL_SEARCH,
  description:
    "搜索并加载延迟加载的工具。当你需要使用系统提示中列出的延迟加载工具时，先用此工具获取完整参数定义，然后就可以在后续回合中直接调用该工具。",
  inputSchema: {
    type: "object",
    properties: {
      query: { type: "string", description: "搜索关键词，可以是工具名称或功能描述" },
      max_results: { type: "number", description: "最多返回几个结果（默认 5）" },
    },
    required: ["query"],
  },
  isConcurrencySafe: true,
  execute: searchTools,
};

/** use_skill, read_skill_file, skill_view, save_agent, test_skill_trigger, improve_skill_description and tool_search. */
export const skillRuntimeTools: ToolDefinition[] = [
  useSkillTool,
  readSkillFileTool,
  skillViewTool,
  saveAgentTool,
  testSkillTriggerTool,
  improveSkillDescriptionTool,
  toolSearchTool,
];
