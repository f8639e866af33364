/**
 * Changing memories: writing, re-describing, marking private, counting an
 * access, deleting and clearing, each keeping the folder's index "MEMORY.md"
 * in step.
 *
 * Every operation on one folder waits for the previous one on that folder
 * (one promise chain per folder), so concurrent writers never interleave
 * their read-modify-write of a file or of the index. Files are replaced with
 * the host's atomic write. Operations by file name accept only a bare memory
 * file name and refuse a symbolic link at that name, so nothing outside the
 * memory folders is ever written or deleted. New content passes the content
 * guard first unless the guard is switched off.
 */

import { ContentSafetyError, evaluate, scanContent } from "../contentGuard";
import { atomicWriteText } from "../platform/atomicWrite";
import { lstat, readTextFile, remove } from "../platform/fs";
import { createLogger } from "../platform/logger";
import { ensureParentDir, joinPath } from "../platform/paths";
import { useSettingsStore } from "../settings/settingsStore";
import { checkMemoryFileName, getMemoryDir, MEMORY_INDEX_FILE, memoryFileLocation, memoryFileName } from "./paths";
import {
  invalidateAllScanCaches,
  invalidateScanCache,
  isPrivateValue,
  MAX_MEMORY_FILES,
  parseFrontMatter,
  scanMemoryFiles,
  type MemoryHeader,
  type MemorySource,
} from "./scan";

const log = createLogger("memory");

const INDEX_HEADING = "# Memory Index";
const EMPTY_INDEX = `${INDEX_HEADING}\n`;
const MAX_INDEX_LINES = 200;
const REBUILT_INDEX_ENTRIES = 198;

// ----------------------------------------------------------------- queues

const queues = new Map<string, Promise<unknown>>();

/** Runs the operation after every earlier one on the same folder has finished. */
function inFolderQueue<T>(folder: string, operation: () => Promise<T>): Promise<T> {
  const previous = queues.get(folder) ?? Promise.resolve();
  const next = previous.catch(() => {}).then(operation);
  queues.set(folder, next);
  const forget = () => {
    if (queues.get(folder) === next) queues.delete(folder);
  };
  next.then(forget, forget);
  return next;
}

/** Forgets the queues (tests). */
export function resetWriteQueues(): void {
  queues.clear();
}

// ------------------------------------------------------------ file checks

async function isSymlink(path: string): Promise<boolean> {
  try {
    return (await lstat(path)).isSymlink;
  } catch {
    return false;
  }
}

/** The path of a memory file by name in a folder; throws for anything but a bare memory file name. */
function memoryPath(folder: string, filename: string): string {
  return joinPath(folder, checkMemoryFileName(filename));
}

async function refuseLink(path: string, filename: string): Promise<void> {
  if (await isSymlink(path)) throw new Error(`Refusing to touch memory ${filename}: it is a symbolic link`);
}

/** The text of a memory file; null when there is none. Throws for a link. */
async function readExisting(path: string, filename: string): Promise<string | null> {
  let info;
  try {
    info = await lstat(path);
  } catch {
    return null;
  }
  if (info.isSymlink) throw new Error(`Refusing to touch memory ${filename}: it is a symbolic link`);
  if (!info.isFile) throw new Error(`Memory ${filename} is not a file`);
  return readTextFile(path);
}

async function writeText(path: string, text: string): Promise<void> {
  await ensureParentDir(path);
  await atomicWriteText(path, text);
}

/** A value on one front-matter line: line breaks would end the line, so they become blanks. */
function oneLine(value: string): string {
  return String(value).replace(/\r\n|\r|\n/g, " ");
}

// ------------------------------------------------------------------ index

export function indexLine(filename: string, description: string, isPrivate: boolean): string {
  return `- [${filename}](${filename})${isPrivate ? " 🔒" : ""} — ${oneLine(description)}`;
}

/** The index text of a folder; the empty index when it is missing or unreadable. Throws when it is a link. */
async function readIndex(folder: string): Promise<string> {
  const path = joinPath(folder, MEMORY_INDEX_FILE);
  await refuseLink(path, MEMORY_INDEX_FILE);
  try {
    return await readTextFile(path);
  } catch {
    return EMPTY_INDEX;
  }
}

async function writeIndex(folder: string, text: string): Promise<void> {
  const path = joinPath(folder, MEMORY_INDEX_FILE);
  await refuseLink(path, MEMORY_INDEX_FILE);
  await writeText(path, text);
}

function buildIndex(headers: MemoryHeader[]): string {
  const lines = headers.slice(0, REBUILT_INDEX_ENTRIES).map((h) => indexLine(h.filename, h.description, h.private));
  return `${INDEX_HEADING}\n\n${lines.join("\n")}\n`;
}

/**
 * Whether an index line is the line of a memory: it starts with the memory's
 * link. A description that merely mentions another memory's "[name]" does
 * not make the line that memory's.
 */
function isLineOf(line: string, filename: string): boolean {
  return line.trimStart().startsWith(`- [${filename}]`);
}

/** Puts the memory's line into the index: in place of its old lines, or appended (rebuilding an index grown too long). */
async function updateIndexLine(folder: string, workspacePath: string | null, filename: string, line: string): Promise<void> {
  const text = await readIndex(folder);
  const lines = text.split("\n");
  let next: string;
  if (lines.some((l) => isLineOf(l, filename))) {
    next = lines.map((l) => (isLineOf(l, filename) ? line : l)).join("\n");
  } else {
    const base = text.replace(/\s+$/, "");
    next = `${base}${base === INDEX_HEADING ? "\n\n" : "\n"}${line}\n`;
    if (next.split("\n").filter((l) => l.trim() !== "").length > MAX_INDEX_LINES) {
      next = buildIndex(await scanMemoryFiles(workspacePath));
    }
  }
  await writeIndex(folder, next);
}

async function removeIndexLines(folder: string, filename: string): Promise<void> {
  const text = await readIndex(folder);
  const lines = text.split("\n");
  if (!lines.some((l) => isLineOf(l, filename))) return;
  await writeIndex(folder, lines.filter((l) => !isLineOf(l, filename)).join("\n"));
}

/** Index removal never fails its operation. */
async function removeIndexLinesQuietly(folder: string, filename: string): Promise<void> {
  try {
    await removeIndexLines(folder, filename);
  } catch {
    // the index keeps a stale line; the next rebuild drops it
  }
}

// ------------------------------------------------------------------ guard

/**
 * Throws ContentSafetyError when the guard is on and blocks a memory: its
 * content, or its name and description, which the index puts into every
 * prompt.
 */
function screen(options: Pick<WriteMemoryOptions, "name" | "description" | "content">): void {
  const { enableContentGuard, bypass } = useSettingsStore.getState().safety;
  if (!enableContentGuard) return;
  const skipped = new Set(bypass);
  for (const text of [options.content, `${options.name}\n${options.description}`]) {
    const scan = scanContent(text, { bypass: skipped });
    if (evaluate(scan, "memory") === "block") throw new ContentSafetyError(scan, "memory");
  }
}

// ------------------------------------------------------------- operations

export interface WriteMemoryOptions {
  name: string;
  description: string;
  /** "user", "feedback", "project" or "reference"; any other text is stored as given and read as "project". */
  type: string;
  content: string;
  source?: MemorySource;
  workspacePath?: string | null;
  /** Replace this memory instead of making a new file name; never evicts. */
  filename?: string;
  private?: boolean;
  /** Skip the content guard. */
  bypassScan?: boolean;
}

function memoryText(o: WriteMemoryOptions, source: MemorySource, now: number): string {
  return [
    "---",
    `name: ${oneLine(o.name)}`,
    `description: ${oneLine(o.description)}`,
    `type: ${oneLine(o.type)}`,
    `source: ${oneLine(source)}`,
    `created: ${now}`,
    `updated: ${now}`,
    "accessCount: 0",
    `private: ${o.private === true ? "true" : "false"}`,
    "---",
    "",
    `${o.content}\n`,
  ].join("\n");
}

/** Writes a memory (new, or in place of `filename`) and its index line; answers the file name. */
export async function writeMemory(options: WriteMemoryOptions): Promise<string> {
  if (options.filename !== undefined) checkMemoryFileName(options.filename);
  if (!options.bypassScan) screen(options);
  const workspacePath = options.workspacePath || null;
  const folder = await getMemoryDir(workspacePath);
  return inFolderQueue(folder, async () => {
    if (options.filename === undefined) {
      const headers = await scanMemoryFiles(workspacePath);
      const oldest = headers.length >= MAX_MEMORY_FILES ? headers.at(-1) : undefined;
      if (oldest) await evict(folder, oldest);
    }
    const filename = checkMemoryFileName(options.filename ?? memoryFileName(oneLine(options.type), options.name));
    const path = joinPath(folder, filename);
    await refuseLink(path, filename);
    await writeText(path, memoryText(options, options.source ?? "agent_explicit", Date.now()));
    await updateIndexLine(folder, workspacePath, filename, indexLine(filename, options.description, options.private === true));
    invalidateScanCache(workspacePath);
    return filename;
  });
}

async function evict(folder: string, oldest: MemoryHeader): Promise<void> {
  try {
    await remove(oldest.filePath);
  } catch {
    return;
  }
  log.warn(`[Memory] Evicted ${oldest.filename} (least recently updated) to stay within 200 memories`);
  await removeIndexLinesQuietly(folder, oldest.filename);
}

/** The lines of the front matter block: [first, closing) line indexes, or null without one. */
function frontMatterRange(lines: string[]): [number, number] | null {
  const { closingLine } = parseFrontMatter(lines.join("\n"));
  return closingLine < 0 ? null : [1, closingLine];
}

function findField(lines: string[], key: string): number {
  const range = frontMatterRange(lines);
  if (!range) return -1;
  for (let i = range[0]; i < range[1]; i++) if (lines[i]!.startsWith(`${key}:`)) return i;
  return -1;
}

function fieldValue(lines: string[], key: string): string | undefined {
  const at = findField(lines, key);
  return at < 0 ? undefined : lines[at]!.slice(key.length + 1).trim();
}

/**
 * Reads a memory file in its folder's queue, lets `edit` change its lines and
 * writes them back; answers the lines written, or null when there is no file.
 */
async function rewriteMemoryLines(path: string, filename: string, edit: (lines: string[]) => void): Promise<string[] | null> {
  const text = await readExisting(path, filename);
  if (text === null) return null;
  const lines = text.split("\n");
  edit(lines);
  await writeText(path, lines.join("\n"));
  return lines;
}

export async function setMemoryDescription(filename: string, description: string, workspacePath?: string | null): Promise<void> {
  const workspace = workspacePath || null;
  const folder = await getMemoryDir(workspace);
  const path = memoryPath(folder, filename);
  await inFolderQueue(folder, async () => {
    const lines = await rewriteMemoryLines(path, filename, (lines) => {
      const at = findField(lines, "description");
      if (at >= 0) lines[at] = `description: ${oneLine(description)}`;
    });
    if (lines === null) return;
    await updateIndexLine(folder, workspace, filename, indexLine(filename, description, isPrivateValue(fieldValue(lines, "private"))));
    invalidateScanCache(workspace);
  });
}

export async function setMemoryPrivate(filename: string, isPrivate: boolean, workspacePath?: string | null): Promise<void> {
  const workspace = workspacePath || null;
  const folder = await getMemoryDir(workspace);
  const path = memoryPath(folder, filename);
  await inFolderQueue(folder, async () => {
    const lines = await rewriteMemoryLines(path, filename, (lines) => {
      const line = `private: ${isPrivate ? "true" : "false"}`;
      const at = findField(lines, "private");
      if (at >= 0) lines[at] = line;
      else {
        const range = frontMatterRange(lines);
        if (range) lines.splice(range[1], 0, line);
      }
    });
    if (lines === null) return;
    await updateIndexLine(folder, workspace, filename, indexLine(filename, fieldValue(lines, "description") || filename, isPrivate));
    invalidateScanCache(workspace);
  });
}

/** Counts one access of a memory file (by path) and marks it updated now; never fails. */
export async function touchMemory(filePath: string): Promise<void> {
  try {
    const location = await memoryFileLocation(filePath);
    if (location === null) return;
    const { folder, filename } = location;
    const path = joinPath(folder, filename);
    await inFolderQueue(folder, () =>
      rewriteMemoryLines(path, filename, (lines) => {
        const count = findField(lines, "accessCount");
        if (count >= 0) {
          const n = Number(lines[count]!.slice("accessCount:".length).trim());
          lines[count] = `accessCount: ${(Number.isFinite(n) ? n : 0) + 1}`;
        }
        const updated = findField(lines, "updated");
        if (updated >= 0) lines[updated] = `updated: ${Date.now()}`;
      }),
    );
  } catch {
    // an access that is not counted loses nothing
  }
  invalidateAllScanCaches();
}

/** Deletes a memory by file name and its index lines. */
export async function deleteMemory(filename: string, workspacePath?: string | null): Promise<void> {
  const workspace = workspacePath || null;
  const folder = await getMemoryDir(workspace);
  const path = memoryPath(folder, filename);
  await inFolderQueue(folder, async () => {
    let info;
    try {
      info = await lstat(path);
    } catch {
      info = null;
    }
    if (info?.isSymlink) throw new Error(`Refusing to delete memory ${filename}: it is a symbolic link`);
    if (info && !info.isFile) throw new Error(`Memory ${filename} is not a file`);
    if (info) await remove(path);
    await removeIndexLinesQuietly(folder, filename);
    invalidateScanCache(workspace);
  });
}

/** Deletes every memory of a folder and empties its index; answers how many were deleted. */
export async function clearAllMemories(workspacePath?: string | null): Promise<number> {
  const workspace = workspacePath || null;
  const folder = await getMemoryDir(workspace);
  return inFolderQueue(folder, async () => {
    let deleted = 0;
    for (const header of await scanMemoryFiles(workspace)) {
      try {
        await remove(header.filePath);
        deleted++;
      } catch {
        // counted as not deleted
      }
    }
    await writeIndex(folder, EMPTY_INDEX);
    invalidateScanCache(workspace);
    return deleted;
  });
}

/**
 * The folder a memory file name belongs to, as the workspace argument of the
 * operations above: the workspace when its folder lists the name, else null
 * (the global folder).
 */
export async function workspaceHoldingMemory(filename: string, workspacePath?: string | null): Promise<string | null> {
  if (!workspacePath) return null;
  const headers = await scanMemoryFiles(workspacePath);
  return headers.some((h) => h.filename === filename) ? workspacePath : null;
}
