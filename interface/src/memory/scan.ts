/**
 * Reading memories: the front matter of a memory file, the scan of a memory
 * folder (at most 200 files, newest first) with a five-minute cache per
 * folder, a single file with its content, and the folder's index text.
 *
 * Entries of a memory folder that are symbolic links are never followed:
 * the scan leaves them out and a read by path refuses them.
 */

import { lstat, readDir, readTextFile } from "../platform/fs";
import { joinPath } from "../platform/paths";
import { getMemoryDir, isMemoryFileName, MEMORY_INDEX_FILE, memoryFileLocation, memoryFolderSlug } from "./paths";

export type MemoryType = "user" | "feedback" | "project" | "reference";
export type MemorySource = "agent_explicit" | "auto_flush" | "user_manual";

export interface MemoryHeader {
  filename: string;
  filePath: string;
  name: string;
  description: string;
  type: MemoryType;
  source: MemorySource;
  /** Milliseconds. */
  created: number;
  updated: number;
  accessCount: number;
  private: boolean;
}

export interface MemoryFile {
  header: MemoryHeader;
  content: string;
}

export const MAX_MEMORY_FILES = 200;
const FRONT_MATTER_CHARS = 1024;
/** A memory is a short note; a larger file in a memory folder is left alone rather than read on every scan. */
export const MAX_MEMORY_FILE_BYTES = 1024 * 1024;
const FRONT_MATTER_LINES = 30;
const SCAN_CACHE_MS = 300_000;
const GLOBAL_KEY = "__global__";

const TYPES: ReadonlySet<string> = new Set(["user", "feedback", "project", "reference"]);
const SOURCES: ReadonlySet<string> = new Set(["agent_explicit", "auto_flush", "user_manual"]);

export function memoryType(value: string | undefined): MemoryType {
  return value !== undefined && TYPES.has(value) ? (value as MemoryType) : "project";
}

export function memorySource(value: string | undefined): MemorySource {
  return value !== undefined && SOURCES.has(value) ? (value as MemorySource) : "user_manual";
}

/** "true", "yes" and "1" (any case, blanks around) mark a private memory. */
export function isPrivateValue(value: string | undefined): boolean {
  return value !== undefined && ["true", "yes", "1"].includes(value.trim().toLowerCase());
}

interface FrontMatter {
  fields: Map<string, string>;
  /** Index of the closing "---" line, or -1 when there is none (or no front matter). */
  closingLine: number;
}

/**
 * The front matter of a text: its first line is "---", then up to line 29
 * until a "---" line; "key: value" lines give the fields (the first of a key
 * wins).
 */
export function parseFrontMatter(text: string): FrontMatter {
  const lines = text.split("\n");
  const fields = new Map<string, string>();
  if (lines[0]?.trim() !== "---") return { fields, closingLine: -1 };
  for (let i = 1; i < Math.min(lines.length, FRONT_MATTER_LINES); i++) {
    const line = lines[i]!;
    if (line.trim() === "---") return { fields, closingLine: i };
    const colon = line.indexOf(":");
    if (colon <= 0) continue;
    const key = line.slice(0, colon).trim();
    if (!fields.has(key)) fields.set(key, line.slice(colon + 1).trim());
  }
  return { fields, closingLine: -1 };
}

function numberField(value: string | undefined): number | undefined {
  if (value === undefined || value === "") return undefined;
  const n = Number(value);
  return Number.isFinite(n) ? n : undefined;
}

/** A header from front-matter fields; null without a name. `fallbackTime` stands in for missing times. */
async function headerOf(
  fields: Map<string, string>,
  filename: string,
  filePath: string,
  fallbackTime: () => Promise<number>,
): Promise<MemoryHeader | null> {
  const name = fields.get("name");
  if (!name) return null;
  let created = numberField(fields.get("created"));
  let updated = numberField(fields.get("updated"));
  if (created === undefined || updated === undefined) {
    const fallback = await fallbackTime();
    created ??= fallback;
    updated ??= fallback;
  }
  const accessCount = numberField(fields.get("accessCount")) ?? 0;
  return {
    filename,
    filePath,
    name,
    description: fields.get("description") || name,
    type: memoryType(fields.get("type")),
    source: memorySource(fields.get("source")),
    created,
    updated,
    accessCount,
    private: isPrivateValue(fields.get("private")),
  };
}

async function modificationTime(path: string): Promise<number> {
  try {
    const info = await lstat(path);
    return info.mtime?.getTime() ?? Date.now();
  } catch {
    return Date.now();
  }
}

/** The memories of a folder (a workspace's, or the global one), most recently updated first; empty when it cannot be listed. */
export async function scanMemoryFiles(workspacePath?: string | null): Promise<MemoryHeader[]> {
  let folder: string;
  let names: string[];
  try {
    folder = await getMemoryDir(workspacePath);
    names = (await readDir(folder))
      .filter((entry) => entry.isFile && !entry.isSymlink && isMemoryFileName(entry.name))
      .map((entry) => entry.name)
      .slice(0, MAX_MEMORY_FILES);
  } catch {
    return [];
  }
  const headers: MemoryHeader[] = [];
  for (const filename of names) {
    const filePath = joinPath(folder, filename);
    try {
      const info = await lstat(filePath);
      if (info.isSymlink || !info.isFile || info.size > MAX_MEMORY_FILE_BYTES) continue;
      const text = (await readTextFile(filePath)).slice(0, FRONT_MATTER_CHARS);
      const header = await headerOf(parseFrontMatter(text).fields, filename, filePath, () => modificationTime(filePath));
      if (header) headers.push(header);
    } catch {
      // unreadable: left out
    }
  }
  return headers.sort((a, b) => b.updated - a.updated);
}

// ----------------------------------------------------------------- cache

const scanCache = new Map<string, { headers: MemoryHeader[]; expires: number }>();

/** Keyed by the folder: two workspace paths with one slug share their memories, and so their scan. */
function cacheKey(workspacePath: string | null | undefined): string {
  return memoryFolderSlug(workspacePath) ?? GLOBAL_KEY;
}

/** As `scanMemoryFiles`, answered from a scan of the last five minutes when there is one. */
export async function scanMemoryFilesCached(workspacePath?: string | null): Promise<MemoryHeader[]> {
  const key = cacheKey(workspacePath);
  const hit = scanCache.get(key);
  if (hit && Date.now() < hit.expires) return hit.headers;
  const headers = await scanMemoryFiles(workspacePath);
  scanCache.set(key, { headers, expires: Date.now() + SCAN_CACHE_MS });
  return headers;
}

export function invalidateScanCache(workspacePath?: string | null): void {
  scanCache.delete(cacheKey(workspacePath));
}

export function invalidateAllScanCaches(): void {
  scanCache.clear();
}

// ------------------------------------------------------------ one file

/**
 * A memory file with its content (everything after the front matter,
 * trimmed); null when the path is not a memory file in a memory folder, is a
 * link, cannot be read or has no name.
 */
export async function readMemoryFile(filePath: string): Promise<MemoryFile | null> {
  try {
    const location = await memoryFileLocation(filePath);
    if (location === null) return null;
    const path = joinPath(location.folder, location.filename);
    const info = await lstat(path);
    if (info.isSymlink || !info.isFile || info.size > MAX_MEMORY_FILE_BYTES) return null;
    const text = await readTextFile(path);
    const { fields, closingLine } = parseFrontMatter(text);
    const header = await headerOf(fields, location.filename, path, async () => Date.now());
    if (!header) return null;
    const body = closingLine >= 0 ? text.split("\n").slice(closingLine + 1).join("\n") : text;
    return { header, content: body.trim() };
  } catch {
    return null;
  }
}

/**
 * A memory's text as the prompt quotes it (in its <memory> block, or a
 * description in <memory-index>): a closing tag written in it is defused, so
 * that a memory cannot end its block, or the index, and write outside them.
 */
export function defuseMemoryTags(text: string): string {
  return text.replace(/<(\s*)\/(?=\s*memory)/gi, "<$1\\/");
}

/** The index text of a folder; empty when it is missing, a link or unreadable. */
export async function loadMemoryIndex(workspacePath?: string | null): Promise<string> {
  try {
    const path = joinPath(await getMemoryDir(workspacePath), MEMORY_INDEX_FILE);
    const info = await lstat(path);
    if (info.isSymlink || !info.isFile) return "";
    return defuseMemoryTags(await readTextFile(path));
  } catch {
    return "";
  }
}
