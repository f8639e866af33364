// Each skill's change history: ".history/index.jsonl" inside the skill
// folder, one entry per change, pointing at the backups the atomic write
// left beside changed files and at copies of removed files kept in
// ".history/tombstones". A turn can be reverted from it. The index is a file
// anyone can edit, so every path read from it is checked before use.

import { errorMessage } from "../base/errors";
import { atomicWriteText, restoreFromBackup } from "../platform/atomicWrite";
import { createLogger } from "../platform/logger";
import { exists, lstat, mkdir, readTextFile, realPath, remove, writeTextFile } from "../platform/fs";
import { basename, dirname, joinPath, normalizePath } from "../platform/paths";
import { relativeParts, resolveInsideFolder } from "./paths";
import { readBoundedTextFile } from "./skillLoader";
import { escapeRegExp } from "../base/utils";

const log = createLogger("skillHistory");

export const HISTORY_DIR = ".history";
export const HISTORY_INDEX = `${HISTORY_DIR}/index.jsonl`;
export const TOMBSTONES_DIR = `${HISTORY_DIR}/tombstones`;

export type SkillHistoryOp = "patch" | "edit" | "write_file" | "remove_file" | "revert";
export type SkillFileAction = "modified" | "created" | "removed";

export interface SkillHistoryFile {
  /** Relative to the skill folder. */
  relPath: string;
  /** The backup (modified) or tombstone (removed); null when none was kept. */
  snapshotPath: string | null;
  action: SkillFileAction;
}

export interface SkillHistoryEntry {
  turnId: string;
  ts: number;
  op: SkillHistoryOp;
  files: SkillHistoryFile[];
  summary?: string;
  revertedTurnId?: string;
}

export type NewSkillHistoryEntry = Omit<SkillHistoryEntry, "ts"> & { ts?: number };

export interface RevertFailure {
  relPath: string;
  reason: string;
}

export interface RevertResult {
  ok: boolean;
  restored: number;
  failed: RevertFailure[];
}

/** 10 MiB: a bigger index is not read at all. */
export const HISTORY_INDEX_MAX_BYTES = 10 * 1024 * 1024;

export const OUTSIDE_SKILL_FOLDER = "path outside the skill folder";

/** The current time in base 36 followed by six random base-36 characters. */
export function newTurnId(): string {
  let random = "";
  for (let i = 0; i < 6; i++) random += Math.floor(Math.random() * 36).toString(36);
  return `${Date.now().toString(36)}${random}`;
}

// Work on one skill folder's history runs one job at a time, so two appends
// close together both land and two tombstones never pick the same name.
const queues = new Map<string, Promise<unknown>>();

function inQueue<T>(skillDir: string, job: () => Promise<T>): Promise<T> {
  const key = normalizePath(skillDir).replace(/\/+$/, "");
  const previous = queues.get(key) ?? Promise.resolve();
  const run = previous.then(job, job);
  const tail = run.catch(() => undefined);
  queues.set(key, tail);
  void tail.then(() => {
    if (queues.get(key) === tail) queues.delete(key);
  });
  return run;
}

async function appendLine(skillDir: string, line: string): Promise<void> {
  const index = await resolveInsideFolder(skillDir, HISTORY_INDEX);
  if (index === null) throw new Error(OUTSIDE_SKILL_FOLDER);
  await mkdir(dirname(index), { recursive: true });
  let previous = "";
  try {
    previous = await readTextFile(index);
  } catch {
    // Missing or unreadable: the new line is added all the same.
  }
  // A line cut short by an interrupted write must not swallow this one.
  const separator = previous !== "" && !previous.endsWith("\n") ? "\n" : "";
  await writeTextFile(index, `${separator}${line}\n`, { append: true });
}

/** Adds an entry at the end of the skill's index; never fails the caller. */
export async function appendSkillHistory(skillDir: string, entry: NewSkillHistoryEntry): Promise<void> {
  const { turnId, ts, ...rest } = entry;
  const stored: SkillHistoryEntry = { turnId, ts: typeof ts === "number" ? ts : Date.now(), ...rest };
  try {
    await inQueue(skillDir, () => appendLine(skillDir, JSON.stringify(stored)));
  } catch (error) {
    log.warn("append failed:", errorMessage(error));
  }
}

const OPS: readonly unknown[] = ["patch", "edit", "write_file", "remove_file", "revert"] satisfies SkillHistoryOp[];
const ACTIONS: readonly unknown[] = ["modified", "created", "removed"] satisfies SkillFileAction[];

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null;
const isOptionalText = (value: unknown) => value === undefined || typeof value === "string";

function isHistoryFile(value: unknown): value is SkillHistoryFile {
  if (!isRecord(value)) return false;
  const snapshot = value.snapshotPath;
  return typeof value.relPath === "string" && ACTIONS.includes(value.action) && (snapshot === null || typeof snapshot === "string");
}

/** The index can be edited by hand: an entry with any malformed field, one of its files included, is dropped whole. */
function isEntry(value: unknown): value is SkillHistoryEntry {
  if (!isRecord(value)) return false;
  return (
    typeof value.turnId === "string" &&
    value.turnId !== "" &&
    typeof value.ts === "number" &&
    OPS.includes(value.op) &&
    isOptionalText(value.summary) &&
    isOptionalText(value.revertedTurnId) &&
    Array.isArray(value.files) &&
    value.files.every(isHistoryFile)
  );
}

function parseLine(line: string): SkillHistoryEntry | null {
  try {
    const value: unknown = JSON.parse(line);
    return isEntry(value) ? value : null;
  } catch {
    return null;
  }
}

/** The skill's history, newest first; lines that are not entries are skipped. */
export async function readSkillHistory(skillDir: string): Promise<SkillHistoryEntry[]> {
  const index = await resolveInsideFolder(skillDir, HISTORY_INDEX);
  if (index === null) return [];
  let text: string;
  try {
    text = await readBoundedTextFile(index, HISTORY_INDEX_MAX_BYTES);
  } catch {
    return [];
  }
  const entries = text
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map(parseLine)
    .filter((entry): entry is SkillHistoryEntry => entry !== null);
  // Reversed first so that, within one millisecond, the later line comes first too.
  return entries.reverse().sort((a, b) => b.ts - a.ts);
}

async function taken(path: string): Promise<boolean> {
  try {
    await lstat(path);
    return true;
  } catch {
    return false;
  }
}

const TOMBSTONE_NAME_TRIES = 1000;

/**
 * "{ms}-{relative path with every "/" as "__"}"; when that is taken (the same
 * path removed twice within the millisecond), the first free of ".1", ".2"…
 * appended to it.
 */
async function freeTombstonePath(folder: string, time: number, flat: string): Promise<string> {
  const first = joinPath(folder, `${time}-${flat}`);
  for (let n = 0; n < TOMBSTONE_NAME_TRIES; n++) {
    const path = n === 0 ? first : `${first}.${n}`;
    if (!(await taken(path))) return path;
  }
  throw new Error(`no free tombstone name for ${flat}`);
}

/**
 * Keeps a copy of a file that is about to be removed in the tombstones
 * folder; answers its path, or null when the file cannot be read as text or
 * lies outside the skill folder.
 */
export async function writeTombstone(skillDir: string, relPath: string, time: number = Date.now()): Promise<string | null> {
  const parts = relativeParts(relPath);
  const source = await resolveInsideFolder(skillDir, relPath);
  if (parts === null || source === null) return null;
  let text: string;
  try {
    text = await readTextFile(source);
  } catch {
    return null;
  }
  const folder = await resolveInsideFolder(skillDir, TOMBSTONES_DIR);
  if (folder === null) return null;
  try {
    return await inQueue(skillDir, async () => {
      const path = await freeTombstonePath(folder, time, parts.join("__"));
      await atomicWriteText(path, text);
      return path;
    });
  } catch {
    return null;
  }
}

async function isLink(path: string): Promise<boolean> {
  try {
    return (await lstat(path)).isSymlink;
  } catch {
    return false;
  }
}

/** The folder as written and where it really leads (they differ when a folder on the way is a link). */
async function folderForms(folder: string): Promise<string[]> {
  const forms = [folder];
  try {
    forms.push(normalizePath(await realPath(folder)).replace(/\/+$/, ""));
  } catch {
    // The written form alone.
  }
  return forms;
}

/** A backup the atomic write left beside `target`: ".{name}.backup.{ms}" or ".{name}.backup.{ms}.{n}" in its folder. */
async function isBackupOf(target: string, snapshot: string): Promise<boolean> {
  const path = normalizePath(snapshot);
  const pattern = new RegExp(`^\\.${escapeRegExp(basename(target))}\\.backup\\.\\d+(?:\\.\\d+)?$`);
  if (!pattern.test(path.slice(path.lastIndexOf("/") + 1))) return false;
  return (await folderForms(dirname(target))).includes(dirname(path));
}

/** A file directly inside the skill's tombstones folder. */
async function isTombstoneOf(skillDir: string, snapshot: string): Promise<boolean> {
  const folder = await resolveInsideFolder(skillDir, TOMBSTONES_DIR);
  if (folder === null) return false;
  const path = normalizePath(snapshot);
  const name = path.slice(path.lastIndexOf("/") + 1);
  if (name === "" || name === "." || name === "..") return false;
  return (await folderForms(folder)).includes(dirname(path));
}

type FileOutcome = "restored" | RevertFailure["reason"];

async function revertModified(target: string, snapshot: string | null): Promise<FileOutcome> {
  if (!snapshot) return "snapshot missing";
  if (!(await isBackupOf(target, snapshot)) || (await isLink(snapshot))) return OUTSIDE_SKILL_FOLDER;
  if (!(await exists(snapshot))) return "backup file no longer exists";
  await restoreFromBackup(target, snapshot);
  return "restored";
}

async function revertCreated(target: string): Promise<FileOutcome> {
  try {
    if (await exists(target)) await remove(target);
  } catch {
    // Gone or not removable; the turn's other files still count.
  }
  return "restored";
}

async function revertRemoved(skillDir: string, target: string, snapshot: string | null): Promise<FileOutcome> {
  if (!snapshot) return "tombstone missing";
  if (!(await isTombstoneOf(skillDir, snapshot)) || (await isLink(snapshot))) return OUTSIDE_SKILL_FOLDER;
  if (!(await exists(snapshot))) return "tombstone no longer exists";
  await atomicWriteText(target, await readTextFile(snapshot));
  try {
    await remove(snapshot);
  } catch {
    // A tombstone left behind does no harm.
  }
  return "restored";
}

async function revertFile(skillDir: string, file: SkillHistoryFile): Promise<FileOutcome> {
  const target = typeof file.relPath === "string" ? await resolveInsideFolder(skillDir, file.relPath) : null;
  if (target === null) return OUTSIDE_SKILL_FOLDER;
  const snapshot = typeof file.snapshotPath === "string" ? file.snapshotPath : null;
  switch (file.action) {
    case "modified":
      return revertModified(target, snapshot);
    case "created":
      return revertCreated(target);
    case "removed":
      return revertRemoved(skillDir, target, snapshot);
    default:
      return `unknown action ${String(file.action)}`;
  }
}

const shownRelPath = (file: SkillHistoryFile) => (typeof file.relPath === "string" ? file.relPath : "-");

/**
 * Undoes one turn file by file: a modified file gets its backup back, a
 * created one is deleted, a removed one is written again from its
 * tombstone. A file whose recorded paths lead outside the skill folder, or
 * to anything but its own backup or a tombstone, is refused and untouched.
 * The revert itself is recorded as a new entry.
 */
export async function revertSkillTurn(skillDir: string, turnId: string): Promise<RevertResult> {
  const entry = (await readSkillHistory(skillDir)).find((e) => e.turnId === turnId);
  if (!entry) return { ok: false, restored: 0, failed: [{ relPath: "-", reason: "turn not found" }] };
  const files = entry.files.filter((f): f is SkillHistoryFile => typeof f === "object" && f !== null);
  let restored = 0;
  const failed: RevertFailure[] = [];
  for (const file of files) {
    let outcome: FileOutcome;
    try {
      outcome = await revertFile(skillDir, file);
    } catch (error) {
      outcome = errorMessage(error);
    }
    if (outcome === "restored") restored++;
    else failed.push({ relPath: shownRelPath(file), reason: outcome });
  }
  await appendSkillHistory(skillDir, {
    turnId: newTurnId(),
    op: "revert",
    files: files.map((f) => ({ relPath: shownRelPath(f), snapshotPath: null, action: f.action })),
    summary: `Reverted turn ${turnId}`,
    revertedTurnId: turnId,
  });
  return { ok: restored > 0 || failed.length === 0, restored, failed };
}
