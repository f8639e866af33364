/**
 * The file service: the host's file plugin on absolute paths inside the
 * granted scope. Every failure rejects with the host's error text.
 */

import { plugins } from "./generated/hostCommands";

export interface FileInfo {
  size: number;
  /** Modification, access and creation times; null when the system does not know them. */
  mtime: Date | null;
  atime: Date | null;
  birthtime: Date | null;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  readonly: boolean;
  /** The full mode word (file type and permission bits). */
  mode: number;
}

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface WriteTextFileOptions {
  /** Add to the end of the file instead of replacing it. */
  append?: boolean;
  /** Create the file when it does not exist (default true). */
  create?: boolean;
}

export interface MkdirOptions {
  /** Create missing ancestors too; an existing folder is then no error. */
  recursive?: boolean;
}

export interface RemoveOptions {
  /** Remove a folder with everything in it. */
  recursive?: boolean;
}

interface RawFileInfo {
  size: number;
  mtime: number | null;
  atime: number | null;
  birthtime: number | null;
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  readonly: boolean;
  mode: number;
}

function toDate(ms: number | null | undefined): Date | null {
  return typeof ms === "number" && Number.isFinite(ms) ? new Date(ms) : null;
}

function toFileInfo(raw: RawFileInfo): FileInfo {
  return {
    size: raw.size,
    mtime: toDate(raw.mtime),
    atime: toDate(raw.atime),
    birthtime: toDate(raw.birthtime),
    isFile: raw.isFile,
    isDirectory: raw.isDirectory,
    isSymlink: raw.isSymlink,
    readonly: raw.readonly,
    mode: raw.mode,
  };
}

/**
 * The bytes of a binary answer, in whichever form the transport delivers
 * them: raw bytes, a list of numbers, or the host's JSON form of bytes
 * ({bytes: [...]}).
 */
function bytesFromAnswer(answer: unknown): Uint8Array {
  if (answer instanceof Uint8Array) return answer;
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) {
    return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  }
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  if (typeof answer === "object" && answer !== null && Array.isArray((answer as { bytes?: unknown }).bytes)) {
    return Uint8Array.from((answer as { bytes: number[] }).bytes);
  }
  throw "the host sent file content in an unknown form";
}

/**
 * Whether a file operation was refused because the path lies outside the
 * host's file scope. Such a refusal says nothing about the file itself: the
 * host does not look at the disk before refusing.
 */
export function isOutsideFileScope(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return text.startsWith("forbidden path: ");
}

export function exists(path: string): Promise<boolean> {
  return plugins.fs.exists({ path });
}

/** Metadata of the file a path leads to (links followed). */
export async function stat(path: string): Promise<FileInfo> {
  return toFileInfo(await plugins.fs.stat({ path }));
}

/** Metadata of the path itself (a link is reported as a link). */
export async function lstat(path: string): Promise<FileInfo> {
  return toFileInfo(await plugins.fs.lstat({ path }));
}

/**
 * Where the path really leads: its deepest existing part resolved through
 * its symbolic links, the rest as written. A last component that is itself a
 * link is kept, not followed. The host checks only the written path against
 * its scope, so the answer may lie outside it.
 */
export function realPath(path: string): Promise<string> {
  return plugins.fs.realPath({ path });
}

/** The file as UTF-8 text; a file that is not valid UTF-8 rejects. */
export function readTextFile(path: string): Promise<string> {
  return plugins.fs.readTextFile({ path });
}

export async function readFile(path: string): Promise<Uint8Array> {
  return bytesFromAnswer(await plugins.fs.readFile({ path }));
}

/** Replaces the file's content (not atomically), or appends with {append: true}. */
export async function writeTextFile(
  path: string,
  data: string,
  options?: WriteTextFileOptions,
): Promise<void> {
  await plugins.fs.writeTextFile({ path, data, options });
}

export interface WriteFileOptions {
  /**
   * The file's permission bits (at most 0o755), less the umask, also for a
   * file that was there. Without it a new file is rw-r--r-- (less the umask)
   * and an existing one keeps its bits.
   */
  mode?: number;
}

/** Replaces the file's content with the bytes (not atomically). */
export async function writeFile(
  path: string,
  data: Uint8Array | ArrayBuffer | ArrayLike<number>,
  options: WriteFileOptions = {},
): Promise<void> {
  const bytes =
    data instanceof Uint8Array ? data : data instanceof ArrayBuffer ? new Uint8Array(data) : Uint8Array.from(data);
  await plugins.fs.writeFile(options.mode === undefined ? { path, data: bytes } : { path, data: bytes, mode: options.mode });
}

export function readDir(path: string): Promise<DirEntry[]> {
  return plugins.fs.readDir({ path });
}

/** One sub-folder as readDirFiles answers it: for each name asked, the file's text or why it was not read. */
export interface SubFolderFiles {
  name: string;
  files: Array<{ text: string } | { error: string }>;
}

/**
 * The sub-folders of a folder, in listing order (links that lead to one
 * included, links followed as stat and read_text_file follow them), each with
 * the texts of the named files in it: regular UTF-8 files of at most
 * `maxBytes`. The host answers in bounded pages; this asks until the last.
 */
export async function readDirFiles(path: string, names: readonly string[], maxBytes: number): Promise<SubFolderFiles[]> {
  const folders: SubFolderFiles[] = [];
  for (let from: number | null = 0; from !== null; ) {
    const page = await plugins.fs.readDirFiles({ path, names: [...names], maxBytes, from });
    folders.push(...page.entries);
    from = page.next;
  }
  return folders;
}

export async function mkdir(path: string, options?: MkdirOptions): Promise<void> {
  await plugins.fs.mkdir({ path, options });
}

export async function remove(path: string, options?: RemoveOptions): Promise<void> {
  await plugins.fs.remove({ path, options });
}

export async function rename(oldPath: string, newPath: string): Promise<void> {
  await plugins.fs.rename({ oldPath, newPath });
}

export async function copyFile(fromPath: string, toPath: string): Promise<void> {
  await plugins.fs.copyFile({ fromPath, toPath });
}
