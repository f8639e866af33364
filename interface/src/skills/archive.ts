// Skill packages (".askill", a zip archive): checked, installed into a skills
// folder, and written out again. Every limit is checked on the archive's
// central directory before anything is inflated, and inflation is bounded by
// the sizes the archive declared.

import { zipSync } from "fflate";
import { exists, mkdir, readDir, readFile } from "../platform/fs";
import { joinPath } from "../platform/paths";
import { readFrontMatterName } from "./frontMatter";
import { guardBlockMessage, isUnsafeEntryPath, writeInside } from "./installFiles";
import { isSinglePathSegment } from "./names";
import { markSkillOrigin } from "./origin";
import { listZipEntries, readZipEntry, TooManyEntriesError, type ZipEntry } from "./zipEntries";

/** 50 MiB: a whole archive or tarball. */
export const MAX_ARCHIVE_BYTES = 52_428_800;
/** 10 MiB: one file inside it. */
export const MAX_FILE_BYTES = 10_485_760;
/** 200 MiB: everything an archive or tarball unpacks to. */
export const MAX_UNPACKED_BYTES = 209_715_200;
/** Entries of one archive or tarball. */
export const MAX_ARCHIVE_ENTRIES = 5000;
const TOO_MANY_ENTRIES_MESSAGE = `Archive holds more than ${MAX_ARCHIVE_ENTRIES} files`;

export const IGNORED_FOLDER_NAMES: ReadonlySet<string> = new Set(["node_modules", "__pycache__"]);
export const IGNORED_FILE_NAMES: ReadonlySet<string> = new Set(["Thumbs.db"]);

export const SKILL_PACKAGE_EXTENSION = "askill";
export const SKILL_PACKAGE_FILTER_NAME = "Skill Package";

export interface ArchiveValidationError {
  code: string;
  message: string;
}

export interface ArchiveInstallResult {
  name: string;
  /** Relative paths written, in archive order. */
  files: string[];
  targetDir: string;
}

export interface ArchiveInstallOptions {
  overwrite?: boolean;
}

export class ConflictError extends Error {
  override readonly name = "ConflictError";
  constructor(
    readonly skillName: string,
    readonly targetDir: string,
  ) {
    super(`Skill "${skillName}" already exists`);
  }
}

/** An archive that failed its checks, thrown by the install; `code` as in the validation. */
export class SkillArchiveError extends Error {
  override readonly name = "SkillArchiveError";
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

/**
 * True when a relative path is left out of an install or export: a segment
 * beginning with ".", a folder named in IGNORED_FOLDER_NAMES, or a file
 * named in IGNORED_FILE_NAMES.
 */
export function isIgnoredPath(relPath: string): boolean {
  const segments = relPath.split("/").filter((s) => s !== "");
  return segments.some(
    (segment, i) =>
      segment.startsWith(".") ||
      (i < segments.length - 1 ? IGNORED_FOLDER_NAMES.has(segment) : IGNORED_FILE_NAMES.has(segment)),
  );
}

interface ArchivePlan {
  name: string;
  /** What will be written: relative path, bytes and the mode the archive records, in archive order. */
  files: Array<{ path: string; data: Uint8Array; mode: number }>;
}

const fail = (code: string, message: string) => ({ ok: false as const, error: { code, message } });
const isManifest = (path: string) => path === "SKILL.md" || path.endsWith("/SKILL.md");
const isFileEntry = (entry: ZipEntry) => !entry.isSymlink && !entry.name.endsWith("/");

/** The entry's path below the manifest's folder; the whole path when it lies elsewhere. */
function relativeTo(prefix: string, path: string): string {
  return path.startsWith(prefix) ? path.slice(prefix.length) : path;
}

/**
 * The index of the first path an earlier one already names, compared as a
 * case-insensitive, normalizing disk compares them; -1 when all differ.
 * Two entries of one path would let the second replace a checked first.
 */
export function duplicatePathIndex(paths: readonly string[]): number {
  const seen = new Set<string>();
  for (const [i, path] of paths.entries()) {
    const key = path.normalize("NFC").toLowerCase();
    if (seen.has(key)) return i;
    seen.add(key);
  }
  return -1;
}

/** Names, sizes and paths, all from the central directory: nothing is inflated yet. */
function checkDirectory(entries: ZipEntry[]): ArchiveValidationError | null {
  let total = 0;
  for (const entry of entries) {
    if (isUnsafeEntryPath(entry.name)) return { code: "PATH_TRAVERSAL", message: `Unsafe path detected: ${entry.name}` };
    if (entry.originalSize > MAX_FILE_BYTES) {
      return { code: "FILE_TOO_LARGE", message: `File "${entry.name}" exceeds 10MB limit` };
    }
    total += entry.originalSize;
  }
  if (total > MAX_UNPACKED_BYTES) return { code: "ARCHIVE_TOO_LARGE", message: "Archive unpacks beyond 200MB limit" };
  return null;
}

function planArchive(bytes: Uint8Array): { ok: true; plan: ArchivePlan } | { ok: false; error: ArchiveValidationError } {
  if (bytes.length > MAX_ARCHIVE_BYTES) return fail("ARCHIVE_TOO_LARGE", "Archive exceeds 50MB limit");
  let entries: ZipEntry[];
  try {
    entries = listZipEntries(bytes, MAX_ARCHIVE_ENTRIES);
  } catch (error) {
    if (error instanceof TooManyEntriesError) return fail("ARCHIVE_TOO_LARGE", TOO_MANY_ENTRIES_MESSAGE);
    return fail("INVALID_ZIP", "File is not a valid zip archive");
  }
  const manifest = entries.find((entry) => isFileEntry(entry) && isManifest(entry.name));
  if (manifest === undefined) return fail("NO_SKILL_MD", "Archive does not contain SKILL.md");
  const problem = checkDirectory(entries);
  if (problem !== null) return { ok: false, error: problem };

  const prefix = manifest.name.slice(0, -"SKILL.md".length);
  const kept = entries.filter((entry) => {
    const rel = relativeTo(prefix, entry.name);
    return isFileEntry(entry) && rel !== "" && !isIgnoredPath(rel);
  });
  const duplicate = kept[duplicatePathIndex(kept.map((entry) => relativeTo(prefix, entry.name)))];
  if (duplicate !== undefined) return fail("INVALID_ZIP", `Duplicate entry: ${duplicate.name}`);
  let files: ArchivePlan["files"];
  try {
    files = kept.map((entry) => ({ path: relativeTo(prefix, entry.name), data: readZipEntry(bytes, entry), mode: entry.unixMode }));
  } catch {
    return fail("INVALID_ZIP", "File is not a valid zip archive");
  }
  // The bytes scanned are the very bytes written as SKILL.md.
  const manifestData = files[kept.indexOf(manifest)]!.data;

  const text = new TextDecoder().decode(manifestData);
  const name = readFrontMatterName(text);
  if (name == null || !isSinglePathSegment(name)) {
    return fail("NO_NAME", 'SKILL.md is missing a valid "name" field in frontmatter');
  }
  const blocked = guardBlockMessage("SKILL.md", text);
  if (blocked !== null) return fail("BLOCKED", blocked);
  return { ok: true, plan: { name, files } };
}

/** The first failed check, or null when the archive can be installed. */
export function validateSkillArchive(bytes: Uint8Array): ArchiveValidationError | null {
  const result = planArchive(bytes);
  return result.ok ? null : result.error;
}

/**
 * Installs the archive into baseFolder/<name>. Everything is checked and
 * unpacked in memory before the first write; the origin marker is written
 * before the files and again after them, and stays when a write fails (so
 * does what was written). Throws SkillArchiveError for an
 * archive that fails its checks and ConflictError when the skill exists and
 * overwrite is not set; with overwrite, files of the archive replace files
 * of the same path and others stay.
 */
export async function installSkillArchive(
  bytes: Uint8Array,
  baseFolder: string,
  options: ArchiveInstallOptions = {},
): Promise<ArchiveInstallResult> {
  const result = planArchive(bytes);
  if (!result.ok) throw new SkillArchiveError(result.error.code, result.error.message);
  const { name, files } = result.plan;
  const targetDir = joinPath(baseFolder, name);
  if ((await exists(targetDir)) && options.overwrite !== true) throw new ConflictError(name, targetDir);
  // Marked before the first file, so a half-finished install still asks before its commands run.
  await mkdir(targetDir, { recursive: true });
  await markSkillOrigin(targetDir, "import");
  for (const file of files) await writeInside(targetDir, file.path, file.data, file.mode);
  await markSkillOrigin(targetDir, "import");
  return { name, files: files.map((file) => file.path), targetDir };
}

/** The skill folder as zip bytes (deflate level 6), without hidden, ignored or linked entries. */
export async function exportSkillArchive(skillFolder: string): Promise<Uint8Array> {
  const files: Record<string, Uint8Array> = {};
  await collectFiles(skillFolder, "", files);
  return zipSync(files, { level: 6 });
}

async function collectFiles(folder: string, rel: string, into: Record<string, Uint8Array>): Promise<void> {
  const entries = await readDir(rel === "" ? folder : joinPath(folder, rel));
  entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const entry of entries) {
    if (entry.isSymlink || entry.name.startsWith(".")) continue;
    const path = rel === "" ? entry.name : `${rel}/${entry.name}`;
    if (entry.isDirectory) {
      if (!IGNORED_FOLDER_NAMES.has(entry.name)) await collectFiles(folder, path, into);
    } else if (entry.isFile && !IGNORED_FILE_NAMES.has(entry.name)) {
      into[path] = await readFile(joinPath(folder, path));
    }
  }
}
