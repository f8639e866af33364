/**
 * What the cards below a turn show, without their pixels: the kind of a
 * produced file and the application that opens it, the letter badge of a
 * web source, the lines of a skill's patch group and the memory written when
 * the user turns down a whole kind of skill proposal.
 */

import type { StringTable } from "../i18n";

export type FileCategory = "Code" | "Config" | "Document" | "Text" | "Image" | "Style" | "Presentation" | "Spreadsheet" | "File";

export interface FileKind {
  badge: string;
  category: FileCategory;
}

const KIND_ROWS: ReadonlyArray<readonly [string, string | null, FileCategory]> = [
  ["ts tsx js jsx py rs go java cpp c h", null, "Code"],
  ["json yaml yml toml xml", null, "Config"],
  ["html htm", "HTML", "Code"],
  ["md", "MD", "Document"],
  ["txt log", null, "Text"],
  ["png jpg jpeg gif webp bmp svg", null, "Image"],
  ["css scss less", "CSS", "Style"],
  ["pptx ppt", "PPTX", "Presentation"],
  ["docx doc", "DOCX", "Document"],
  ["xlsx xls", "XLSX", "Spreadsheet"],
  ["pdf", "PDF", "Document"],
];

const KINDS = new Map<string, { badge: string | null; category: FileCategory }>(
  KIND_ROWS.flatMap(([extensions, badge, category]) => extensions.split(" ").map((ext) => [ext, { badge, category }] as const)),
);

/** The file name after the last "/" or "\". */
export function fileBaseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
}

/** The extension of a file name, lower case; empty without one. */
export function fileExtension(path: string): string {
  const name = fileBaseName(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/** The name without its extension; the whole name when nothing would be left. */
export function nameWithoutExtension(path: string): string {
  const name = fileBaseName(path);
  const dot = name.lastIndexOf(".");
  const stem = dot < 0 ? name : name.slice(0, dot);
  return stem === "" ? name : stem;
}

export function fileKindOf(path: string): FileKind {
  const extension = fileExtension(path);
  const kind = KINDS.get(extension);
  if (kind) return { badge: kind.badge ?? extension.toUpperCase(), category: kind.category };
  return { badge: extension === "" ? "FILE" : extension.toUpperCase(), category: "File" };
}

/** Pictures the image card can show. */
export const PICTURE_EXTENSIONS: ReadonlySet<string> = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp"]);

export const isPicturePath = (path: string): boolean => PICTURE_EXTENSIONS.has(fileExtension(path));

type OpenWithTexts = Pick<StringTable["chat"], "openWithPdfLabel" | "openWithBrowserLabel">;

/** The application a file opens in, for the open button; null when the system's default is all we know. */
export function openWithLabel(path: string, t: OpenWithTexts): string | null {
  switch (fileExtension(path)) {
    case "pptx":
    case "ppt":
      return "PowerPoint";
    case "xlsx":
    case "xls":
    case "csv":
      return "Excel";
    case "docx":
    case "doc":
      return "Word";
    case "pdf":
      return t.openWithPdfLabel;
    case "html":
    case "htm":
      return t.openWithBrowserLabel;
    default:
      return null;
  }
}

/** The letter badge of a source: the first character of its host, else of its title, else "?". */
export function sourceLetter(source: { source?: string; title?: string }): string {
  return source.source?.charAt(0) || source.title?.charAt(0) || "?";
}

/** Only web addresses leave for the system browser. */
export const isWebAddress = (url: string): boolean => /^https?:\/\//i.test(url);

/** The `message` of a skill_manage result (JSON); null when missing, empty or unreadable. */
export function skillPatchMessage(result: string | undefined): string | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(result ?? "{}");
  } catch {
    return null;
  }
  if (typeof parsed !== "object" || parsed === null) return null;
  const message = (parsed as { message?: unknown }).message;
  return typeof message === "string" && message !== "" ? message : null;
}

export type NoticeCardAction = "accepted" | "rejected" | "rejected-category" | "deferred";

/** The card a skill tool leaves on its call. */
export interface ToolNoticeCard {
  type: "skill-proposal" | "skill-patched" | "skill-deleted";
  /** The skill's name. */
  id: string;
  skillProposal?: { skillName: string; description?: string; triggerReason?: string; fullContent?: string; workspacePath?: string | null };
  skillPatched?: { skillName: string; summary?: string };
  skillDeleted?: { skillName: string; rescuable?: boolean };
}

const CARD_TYPES: readonly string[] = ["skill-proposal", "skill-patched", "skill-deleted"];
const CARD_ACTIONS: readonly string[] = ["accepted", "rejected", "rejected-category", "deferred"];

/** A tool call's notice card when it has a known type; null otherwise. */
export function asToolNoticeCard(value: unknown): ToolNoticeCard | null {
  if (typeof value !== "object" || value === null) return null;
  const card = value as Partial<ToolNoticeCard>;
  return typeof card.type === "string" && CARD_TYPES.includes(card.type) ? (card as ToolNoticeCard) : null;
}

/** A stored decision on a proposal card; null for none or an unknown one. */
export function asNoticeCardAction(value: unknown): NoticeCardAction | null {
  return typeof value === "string" && CARD_ACTIONS.includes(value) ? (value as NoticeCardAction) : null;
}

export interface FeedbackMemory {
  name: string;
  description: string;
  type: "feedback";
  content: string;
  source: "agent_explicit";
  workspacePath: string | null;
}

/** The memory that keeps the assistant from proposing skills like this one again. */
export function categoryRejectionMemory(skillName: string, description: string, date: string, workspacePath: string | null): FeedbackMemory {
  return {
    name: `不要主动为类似 "${skillName}" 的任务建议 skill`,
    description: `用户拒绝了 skill 提议 "${skillName}"，并选择「这类别再提议」。`,
    type: "feedback",
    content: [
      `规则：遇到类似"${skillName}"（${description}）的任务时，不主动调用 skill_manage(create, agent_proposed=true)。`,
      "",
      `**Why:** 用户 ${date} 拒绝了该类提议并标记"同类不再提议"。`,
      "",
      "**How to apply:** 识别到类似模式时，直接完成任务，不提议创建 skill。用户若真需要再明说。",
    ].join("\n"),
    source: "agent_explicit",
    workspacePath,
  };
}
