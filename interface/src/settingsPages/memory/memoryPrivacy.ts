/**
 * The privacy rules of the memory page and the sensitive-memory audit: which
 * memory texts look like personal data, which descriptions give a private
 * memory's content away and what to write instead, and the scan of every
 * memory folder the page and the audit share.
 *
 * Memories can be large, so every pattern here runs in time linear in the
 * text: no pattern can backtrack over an unbounded stretch more than once.
 */

import { readMemoryFile, scanMemoryFiles, type MemoryHeader } from "../../memory";

// ------------------------------------------------------------ memory folders

/** The memories of one folder: the global ones (`workspacePath` null) or a workspace's. */
export interface MemoryFolder {
  workspacePath: string | null;
  /** Newest `updated` first. */
  headers: MemoryHeader[];
}

/** Identifies a memory across folders: files of one name in two folders stay apart. */
export function memoryEntryKey(workspacePath: string | null, filename: string): string {
  return `${workspacePath ?? "g"}:${filename}`;
}

const newestFirst = (a: MemoryHeader, b: MemoryHeader) => b.updated - a.updated;

/**
 * The global memories, then those of each recent workspace in order; folders
 * without memories are left out. A workspace that cannot be scanned is
 * skipped (`onWorkspaceError` hears of it); a failing global scan throws.
 */
export async function scanMemoryFolders(
  recentPaths: readonly string[],
  onWorkspaceError: (path: string, error: unknown) => void = () => {},
): Promise<MemoryFolder[]> {
  const folders: MemoryFolder[] = [];
  const global = await scanMemoryFiles(null);
  if (global.length > 0) folders.push({ workspacePath: null, headers: [...global].sort(newestFirst) });
  for (const path of recentPaths) {
    let headers: MemoryHeader[];
    try {
      headers = await scanMemoryFiles(path);
    } catch (error) {
      onWorkspaceError(path, error);
      continue;
    }
    if (headers.length > 0) folders.push({ workspacePath: path, headers: [...headers].sort(newestFirst) });
  }
  return folders;
}

// ------------------------------------------------------------ private descriptions

/**
 * Whether a description may give away what a private memory holds: a
 * non-empty text longer than 20 characters, or one with a digit, a comma or
 * a full stop.
 */
export function looksRevealing(description: string): boolean {
  const text = description.trim();
  if (text === "") return false;
  return text.length > 20 || /[0-9,，.。]/.test(text);
}

const TOPIC_BY_TYPE: Record<string, string> = {
  user: "用户偏好",
  feedback: "用户反馈",
  project: "项目信息",
  reference: "外部资源",
};

/** A description for a memory made private: its name when that is harmless, else a topic by its type. */
export function suggestPrivateDescription(header: Pick<MemoryHeader, "name" | "type">): string {
  const name = header.name.trim();
  if (name !== "" && !looksRevealing(name)) return name;
  return TOPIC_BY_TYPE[header.type] ?? TOPIC_BY_TYPE.project!;
}

// ------------------------------------------------------------ sensitive data

export type SensitivePatternId = "cn_id_card" | "bank_card" | "mobile_phone" | "email_with_password" | "salary_keyword";

export interface SensitiveMatch {
  patternId: SensitivePatternId;
}

/** 18 digits: region, birth date, sequence and a check character; not part of a longer number. Fixed length. */
const CN_ID_CARD = /(?<![0-9])(?:[1-9]\d{5})(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx](?![0-9])/;
/**
 * 13 to 19 digits, each optionally followed by one blank or dash. Every
 * character is either a digit or a separator, so a start position has one
 * way to match and is given up after at most 19 digits.
 */
const BANK_CARD = /(?<![0-9])(?:\d[ -]?){12,18}\d(?![0-9])/;
/** 11 digits starting 13 to 19; fixed length. */
const MOBILE_PHONE = /(?<![0-9])1[3-9]\d{9}(?![0-9])/;

/** The characters of an e-mail address's local part (`[\w.+-]`). */
const LOCAL_PART_CHAR = /[\w.+-]/;
/** The domain after the "@", matched only where it starts. */
const EMAIL_DOMAIN = /[\w-]+\.[\w.-]+/y;
const EMAIL_WINDOW = 30;
/**
 * A password keyword, separators, then four non-blank characters (any more
 * are not needed to decide). Runs only on the few characters around an
 * address, where separators can only sit in the 30-character margins.
 */
const PASSWORD_NEAR_EMAIL = /(?:密码|password|passwd|pwd)[\s:=]+\S{4}/i;

const SALARY_WORDS = ["薪资", "薪水", "工资", "年薪", "月薪", "奖金", "股权", "期权", "salary", "bonus"] as const;
/** A currency sign and four digits, or four digits and a unit; "at least four" needs only the first four. */
const SALARY_AMOUNT = /(?:¥|\$|RMB)\d{4}|\d{4}(?:元|块|RMB|美金|美元|人民币)/;

/**
 * The span of the first e-mail-like match of `[\w.+-]+@[\w-]+\.[\w.-]+`.
 * Found from the "@" signs rather than by running that pattern, which would
 * rescan a long run of word characters from each of its positions. The local
 * part cannot contain "@", so the first "@" with a valid local part before it
 * and a valid domain after it gives the earliest match, starting where its
 * run of local-part characters starts.
 */
function firstEmailSpan(text: string): { start: number; end: number } | null {
  for (let at = text.indexOf("@"); at !== -1; at = text.indexOf("@", at + 1)) {
    if (at === 0 || !LOCAL_PART_CHAR.test(text[at - 1]!)) continue;
    EMAIL_DOMAIN.lastIndex = at + 1;
    const domain = EMAIL_DOMAIN.exec(text);
    if (domain === null) continue;
    let start = at - 1;
    while (start > 0 && LOCAL_PART_CHAR.test(text[start - 1]!)) start -= 1;
    return { start, end: at + 1 + domain[0].length };
  }
  return null;
}

function hasEmailWithPassword(text: string): boolean {
  const span = firstEmailSpan(text);
  if (span === null) return false;
  const around = text.slice(Math.max(0, span.start - EMAIL_WINDOW), span.end + EMAIL_WINDOW);
  return PASSWORD_NEAR_EMAIL.test(around);
}

function hasBankCard(text: string): boolean {
  const match = BANK_CARD.exec(text);
  if (match === null) return false;
  const digits = match[0].replace(/[ -]/g, "").length;
  return digits >= 13 && digits <= 19;
}

function hasSalary(text: string): boolean {
  return SALARY_WORDS.some((word) => text.includes(word)) && SALARY_AMOUNT.test(text);
}

const PATTERNS: ReadonlyArray<readonly [SensitivePatternId, (text: string) => boolean]> = [
  ["cn_id_card", (text) => CN_ID_CARD.test(text)],
  ["bank_card", hasBankCard],
  ["mobile_phone", (text) => MOBILE_PHONE.test(text)],
  ["email_with_password", hasEmailWithPassword],
  ["salary_keyword", hasSalary],
];

/** The kinds of personal data a text seems to hold, each at most once, in a fixed order. */
export function scanSensitiveText(text: string): SensitiveMatch[] {
  return PATTERNS.filter(([, test]) => test(text)).map(([patternId]) => ({ patternId }));
}

export interface AuditFinding {
  key: string;
  header: MemoryHeader;
  workspacePath: string | null;
  matches: SensitiveMatch[];
}

/**
 * The memories of one folder that are not private and seem to hold personal
 * data: the name, description and content are scanned together. A memory
 * whose content cannot be read is scanned without it. Stops early, with what
 * it has, once `abandoned` answers true.
 */
export async function auditMemories(
  headers: readonly MemoryHeader[],
  workspacePath: string | null,
  abandoned: () => boolean = () => false,
): Promise<AuditFinding[]> {
  const findings: AuditFinding[] = [];
  for (const header of headers) {
    if (abandoned()) break;
    if (header.private) continue;
    let content = "";
    try {
      content = (await readMemoryFile(header.filePath))?.content ?? "";
    } catch {
      // Unreadable content counts as empty; the name and description are still scanned.
    }
    const matches = scanSensitiveText(`${header.name}\n${header.description}\n${content}`);
    if (matches.length > 0) {
      findings.push({ key: memoryEntryKey(workspacePath, header.filename), header, workspacePath, matches });
    }
  }
  return findings;
}
