// What the skills tab derives from skill records, drafts, memories and
// history entries: groups, badges, ages and the supporting-file tree.

import type { MemoryHeader } from "../../memory";
import type { SkillDefinition, SkillSource } from "../../skills/types";
import type { StringTable, TextKey } from "../../i18n";

type ToolboxKey = TextKey<StringTable["toolbox"]>;

export type SkillUXCategory = "mine" | "agent-evolved" | "builtin";

/** The names of the shipped skill catalogue; a user copy of one is still treated as shipped. */
export const BUILTIN_SKILL_NAMES: ReadonlySet<string> = new Set([
  "doc-coauthoring",
  "docx",
  "pdf",
  "pptx",
  "xlsx",
  "internal-comms",
  "html-widget",
  "algorithmic-art",
  "canvas-design",
  "frontend-design",
  "brand-guidelines",
  "slack-gif-creator",
  "theme-factory",
  "claude-api",
  "mcp-builder",
  "web-artifacts-builder",
  "webapp-testing",
  "skill-creator",
  "create-agent",
  "schedule",
]);

const MINE_SOURCES: ReadonlySet<string> = new Set<SkillSource>([
  "user",
  "standard",
  "project",
  "project-standard",
  "workspace-auto",
]);

/** The group a skill is listed in, or null (with a warning) for a source this page does not know. */
export function sourceToUXCategory(source: string | undefined): SkillUXCategory | null {
  if (source === undefined || MINE_SOURCES.has(source)) return "mine";
  if (source === "draft") return "agent-evolved";
  if (source === "builtin") return "builtin";
  console.warn(`[sourceToUXCategory] unknown skill source "${source}" — skill will be hidden`);
  return null;
}

export type BadgeTone = "neutral" | "clay" | "blue" | "slate";

export interface SourceBadge {
  label: ToolboxKey;
  tone: BadgeTone;
}

export function skillSourceBadge(source: string | undefined): SourceBadge | null {
  switch (source) {
    case "builtin":
      return { label: "skillSourceBuiltin", tone: "neutral" };
    case "workspace-auto":
      return { label: "skillSourceWorkspaceAuto", tone: "clay" };
    case "project":
    case "project-standard":
      return { label: "skillSourceProject", tone: "blue" };
    case "standard":
      return { label: "skillSourceStandard", tone: "slate" };
    default:
      return null;
  }
}

export function isBuiltinSkill(skill: Pick<SkillDefinition, "name" | "filePath">): boolean {
  return (skill.filePath ?? "").includes("builtin-skills") || BUILTIN_SKILL_NAMES.has(skill.name);
}

/** Shipped skills (and user copies of them) can be neither edited nor uninstalled here. */
export function isSkillEditable(skill: Pick<SkillDefinition, "name" | "filePath" | "source">): boolean {
  return skill.source !== "builtin" && !isBuiltinSkill(skill);
}

/** The "Added by" text of a skill. */
export function addedByLabel(skill: Pick<SkillDefinition, "name" | "filePath" | "source">): ToolboxKey {
  switch (skill.source) {
    case "builtin":
      return "skillSourceBuiltin";
    case "user":
      return "skillSourceUser";
    case "standard":
      return "skillSourceStandard";
    case "project":
    case "project-standard":
      return "skillSourceProject";
    default:
      return isBuiltinSkill(skill) ? "skillSourceBuiltin" : "skillSourceUser";
  }
}

/** Skills whose folder lies inside the workspace's own repository. */
export function isProjectSkill(skill: Pick<SkillDefinition, "source">): boolean {
  return skill.source === "project" || skill.source === "project-standard";
}

/** Whether a skill matches the search text (name, description or tags, any case); an empty text matches all. */
export function matchesSkillQuery(skill: Pick<SkillDefinition, "name" | "description" | "tags">, query: string): boolean {
  const q = query.toLowerCase();
  if (q === "") return true;
  const tags = Array.isArray(skill.tags) ? skill.tags.join(" ") : "";
  return [skill.name, skill.description ?? "", tags].some((text) => String(text).toLowerCase().includes(q));
}

const SECOND = 1_000;
const MINUTE = 60_000;
const HOUR = 3_600_000;
const DAY = 86_400_000;

/**
 * A distance in time as "{n} {unit}", in English whatever the locale. The
 * unit is chosen on the exact distance and the count rounded afterwards, so
 * 59,999 ms reads "60 seconds".
 */
export function formatDuration(ms: number): string {
  const d = Math.abs(ms);
  const [unit, word] = d < MINUTE ? [SECOND, "second"] : d < HOUR ? [MINUTE, "minute"] : d < DAY ? [HOUR, "hour"] : [DAY, "day"];
  const n = Math.round(d / unit);
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

/** How long ago a time was, shortly: "just now", "{n} min ago", "{n} h ago", "{n} d ago". */
export function formatRelativeAge(ts: number, now: number = Date.now()): string {
  const age = now - ts;
  if (age < MINUTE) return "just now";
  if (age < HOUR) return `${Math.round(age / MINUTE)} min ago`;
  if (age < DAY) return `${Math.round(age / HOUR)} h ago`;
  return `${Math.round(age / DAY)} d ago`;
}

export interface FileTreeNode {
  name: string;
  /** Slash-separated, relative to the skill folder. */
  path: string;
  isDir: boolean;
  children: FileTreeNode[];
}

function sortTree(nodes: FileTreeNode[]): FileTreeNode[] {
  nodes.sort((a, b) => (a.isDir === b.isDir ? a.name.localeCompare(b.name) : a.isDir ? -1 : 1));
  for (const node of nodes) sortTree(node.children);
  return nodes;
}

/** The supporting files of a skill as a tree: folders first on every level, then by name. */
export function buildFileTree(paths: readonly string[]): FileTreeNode[] {
  const root: FileTreeNode[] = [];
  for (const path of paths) {
    const parts = path.split("/").filter((part) => part !== "");
    let level = root;
    parts.forEach((name, i) => {
      const isDir = i < parts.length - 1;
      const nodePath = parts.slice(0, i + 1).join("/");
      let node = level.find((n) => n.name === name && n.isDir === isDir);
      if (!node) {
        node = { name, path: nodePath, isDir, children: [] };
        level.push(node);
      }
      level = node.children;
    });
  }
  return sortTree(root);
}

/** A proposal category the user turned down in the chat, kept as a feedback memory. */
export interface BlockedCategory {
  skillName: string;
  /** The memory's file name. */
  filename: string;
  createdAt: number;
  description: string;
}

const BLOCKED_CATEGORY_NAME = /^不要主动为类似 "(.+?)" 的任务建议 skill$/;

/** The blocked proposal categories among a workspace's memories, newest first. */
export function blockedCategoriesOf(memories: readonly MemoryHeader[]): BlockedCategory[] {
  const blocked: BlockedCategory[] = [];
  for (const memory of memories) {
    if (memory.type !== "feedback" || memory.source !== "agent_explicit") continue;
    const match = BLOCKED_CATEGORY_NAME.exec(memory.name);
    if (!match) continue;
    blocked.push({ skillName: match[1]!, filename: memory.filename, createdAt: memory.created, description: memory.description });
  }
  return blocked.sort((a, b) => b.createdAt - a.createdAt);
}

/** The skill that takes the selection when `name` leaves the list: the one before it, else the one after, else none. */
export function neighbourOf(names: readonly string[], name: string): string | null {
  const index = names.indexOf(name);
  if (index < 0) return null;
  return names[index - 1] ?? names[index + 1] ?? null;
}
