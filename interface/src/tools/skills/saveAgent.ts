/**
 * save_agent: writes ~/.tarnix/agents/{name}/AGENT.md and its supporting
 * files from the model's text, unparsed. Everything is checked before the
 * first write: the name, every path (inside the agent folder, no link on the
 * way) and every text (the content guard). An existing agent is replaced
 * only when the model asks for it and the user says yes.
 */

import { resolveLocale } from "../../i18n";
import type { CommandConfirmRequest } from "../../permissions/policy";
import { atomicWriteText } from "../../platform/atomicWrite";
import { exists } from "../../platform/fs";
import { agentService } from "../../services/agentServices";
import type { ScanResult } from "../../contentGuard";
import { agentLoader, BUILTIN_AGENTS } from "../../skills/agentLoader";
import { skillTextBlocked } from "../../skills/commandTrust";
import { useDiscoveryStore } from "../../skills/discoveryStore";
import { parseAgentFile } from "../../skills/frontMatter";
import { isSinglePathSegment } from "../../skills/names";
import { resolveInsideFolder, userAgentsDir } from "../../skills/paths";
import { TOOL_NAMES } from "../common/toolNames";
import type { ToolContext, ToolDefinition } from "../types";

const AGENT_FILE = "AGENT.md";
const AGENT_NAME = /^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$/;

interface PlannedFile {
  /** As the model gave it. */
  path: string;
  target: string;
  content: string;
}

type Plan = { agentFile: string; files: PlannedFile[] } | { error: string };

const unsafePath = (path: string) => `Error: 文件路径不安全: "${path}"。不允许 .. 或绝对路径。`;

function blockedAnswer(label: string, scan: ScanResult): string {
  const findings = scan.findings.map((f) => `  [${f.patternId}] ${f.description} (line ${f.line}: "${f.match}")`);
  return `Error: ${label} 未通过安全扫描，未写入任何文件。\nMatched patterns:\n${findings.join("\n")}`;
}

/** The files entries as {path, content}; null when one is not of that shape. */
function fileEntries(value: unknown): Array<{ path: string; content: string }> | null {
  if (value === undefined || value === null) return [];
  if (!Array.isArray(value)) return null;
  const entries: Array<{ path: string; content: string }> = [];
  for (const item of value) {
    const { path, content } = (item ?? {}) as { path?: unknown; content?: unknown };
    if (typeof path !== "string" || typeof content !== "string") return null;
    entries.push({ path, content });
  }
  return entries;
}

/** Where each supporting file goes; the first path that would leave the folder (or replace AGENT.md) refuses all. */
async function planFiles(agentDir: string, entries: Array<{ path: string; content: string }>): Promise<PlannedFile[] | { error: string }> {
  const planned: PlannedFile[] = [];
  for (const { path, content } of entries) {
    if (path.includes("..") || path.startsWith("/") || path.startsWith("\\")) return { error: unsafePath(path) };
    const target = await resolveInsideFolder(agentDir, path);
    if (target === null || target === (await resolveInsideFolder(agentDir, AGENT_FILE))) return { error: unsafePath(path) };
    planned.push({ path, target, content });
  }
  return planned;
}

async function plan(name: string, content: string, files: unknown): Promise<Plan> {
  const entries = fileEntries(files);
  if (entries === null) return { error: "Error: files 中的每一项都需要字符串 path 和 content。" };
  const agentsDir = await userAgentsDir();
  const agentDir = await resolveInsideFolder(agentsDir, name);
  const agentFile = agentDir === null ? null : await resolveInsideFolder(agentDir, AGENT_FILE);
  if (agentDir === null || agentFile === null) return { error: `Error: 代理文件夹不可用（路径上有符号链接）: ${agentsDir}/${name}` };
  const planned = await planFiles(agentDir, entries);
  if ("error" in planned) return planned;
  const blocked = [{ label: AGENT_FILE, text: content }, ...planned.map((f) => ({ label: f.path, text: f.content }))]
    .map(({ label, text }) => ({ label, scan: skillTextBlocked(text) }))
    .find((checked) => checked.scan !== null);
  if (blocked?.scan) return { error: blockedAnswer(blocked.label, blocked.scan) };
  return { agentFile, files: planned };
}

/** The user's yes to replacing the agent; no when nobody can be asked. */
async function userAllowsOverwrite(name: string, agentFile: string, context: ToolContext): Promise<boolean> {
  const request = agentService("requestCommandApproval", "asking before an agent is overwritten");
  if (!request) return false;
  const zh = resolveLocale() === "zh-CN";
  const info: CommandConfirmRequest = {
    command: zh ? `覆盖代理「${name}」: ${agentFile}` : `Overwrite agent "${name}": ${agentFile}`,
    level: "warn",
    reason: zh ? "助手要用新内容替换这个已有的代理" : "The assistant wants to replace this existing agent with new content",
  };
  try {
    return (await request(info, context.loopId)) === true;
  } catch {
    return false;
  }
}

function savedAnswer(name: string, agentFile: string, files: PlannedFile[]): string {
  const lines = [`✅ 代理「${name}」已保存到 ${agentFile}`];
  if (files.length > 0) lines.push("附属文件：", ...files.map((f) => `  - ${f.path}`));
  return `${lines.join("\n")}\n\n你可以到「工具箱 → 代理」查看和管理此代理。`;
}

/** Built-ins and agents found in any agent folder count as existing, whatever their folder is called. */
const isKnownAgent = (name: string) => agentLoader.has(name) || BUILTIN_AGENTS.some((agent) => agent.name === name);

async function saveAgent(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  const name = (typeof input.name === "string" ? input.name : "").trim();
  if (!AGENT_NAME.test(name) || !isSinglePathSegment(name)) {
    return `Error: 代理名称不合法。仅允许小写字母、数字和连字符，且不能以连字符开头或结尾。收到: "${name}"`;
  }
  if (typeof input.content !== "string") return "Error: content 必须是 AGENT.md 的完整文本。";
  const content = input.content;
  // The registry keys agents by this name, not by the folder: a differing one would replace another agent.
  const declared = parseAgentFile(content, AGENT_FILE)?.name;
  if (declared !== name) return `Error: AGENT.md 的 name 字段必须与 name 参数一致（收到 "${declared ?? ""}"）。`;
  const planned = await plan(name, content, input.files);
  if ("error" in planned) return planned.error;
  if ((await exists(planned.agentFile)) || isKnownAgent(name)) {
    if (input.overwrite !== true) return `Error: 代理「${name}」已存在。如需覆盖，请先征得用户同意后传入 overwrite: true。`;
    if (!(await userAllowsOverwrite(name, planned.agentFile, context))) {
      return `Error: 用户没有同意覆盖代理「${name}」，未写入任何文件。`;
    }
  }
  await atomicWriteText(planned.agentFile, content);
  for (const file of planned.files) await atomicWriteText(file.target, file.content);
  await useDiscoveryStore.getState().refresh();
  return savedAnswer(name, planned.agentFile, planned.files);
}

export const saveAgentTool: ToolDefinition = {
  name: TOOL_NAMES.SAVE_AGENT,
  description:
    "保存自定义代理文件到 ~/.tarnix/agents/{name}/AGENT.md。当用户要求创建或修改代理时使用。只需提供名称和内容，路径自动计算。可选传入 files 数组来同时保存脚本、参考文档等附属文件。",
  inputSchema: {
    type: "object",
    properties: {
      name: { type: "string", description: 'agent name (lowercase, hyphens allowed, e.g. "doc-writer")' },
      content: { type: "string", description: "Full AGENT.md content including YAML frontmatter" },
      files: {
        type: "array",
        description: "Optional supporting files (scripts, references, assets) to save alongside the main file.",
        items: {
          type: "object",
          properties: {
            path: {
              type: "string",
              description: 'Relative path within the skill/agent dir, e.g. "scripts/render.mjs" or "references/api-docs.md"',
            },
            content: { type: "string", description: "File text content" },
          },
          required: ["path", "content"],
        },
      },
      overwrite: {
        type: "boolean",
        description:
          "Only when an agent of this name already exists and the user agreed to replace it; the user is asked once more before anything is overwritten.",
      },
    },
    required: ["name", "content"],
  },
  isConcurrencySafe: false,
  execute: saveAgent,
};
