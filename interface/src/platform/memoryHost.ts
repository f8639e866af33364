// For the unit tests: the host's file plugin, path plugin, atomic write,
// confined removals of conversation files and message-log commands over an in-memory file system, with the same rules and error texts the real
// host keeps (a plain write needs its folder, a folder with content needs a
// recursive removal, an atomic write creates its folders, a path below a file
// is "not a directory", text files hold UTF-8). Symbolic links are known to
// lstat and real_path only; the other commands do not follow them.
// memoryHost.contract.test.ts
// holds it against the real host. Answers can be delayed by a
// few milliseconds in random order, so operations interleave as they do
// against the real host, and single commands can be made to fail.

export const APP_DATA = "/Users/alice/Library/Application Support/com.tarnix.app";

type Args = Record<string, unknown>;

export interface MemoryHost {
  invoke(cmd: string, args?: Args): Promise<unknown>;
  /** Every folder and file, by absolute path. */
  folders: Set<string>;
  files: Map<string, Uint8Array>;
  /** Symbolic links: path to target (absolute, or relative to the link's folder). */
  links: Map<string, string>;
  /** The permission bits of files written with a mode (or given one by a test); any other file is rw-r--r--. */
  modes: Map<string, number>;
  readText(path: string): string | undefined;
  writeText(path: string, text: string): void;
  /** Makes the next `times` calls of the command on paths matching `match` fail. */
  fail(cmd: string, match: (path: string) => boolean, times?: number): void;
  /** Answers take 0 to `maxMs` ms when set above 0. */
  setJitter(maxMs: number): void;
  calls: Array<{ cmd: string; args: Args }>;
}

const parentOf = (p: string) => p.slice(0, p.lastIndexOf("/")) || "/";
const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** The bits a page may give a file it writes (the host refuses set-id, sticky and group or other write). */
const MAX_WRITTEN_MODE = 0o755;

/** The `mode` of a binary write, read as the host's bridge reads it; undefined when absent. */
function writtenMode(args: Args, cmd: string): number | undefined {
  const value = args.mode;
  if (value === undefined || value === null) return undefined;
  const refuse = (reason: string) => {
    throw invalidArgs("mode", cmd, reason);
  };
  if (typeof value === "string") refuse(`invalid type: string "${value}", expected u32`);
  if (typeof value !== "number") refuse("invalid type: expected u32");
  const mode = value as number;
  if (!Number.isInteger(mode)) refuse(`invalid type: floating point \`${mode}\`, expected u32`);
  if (mode < 0 || mode > 0xffffffff) refuse(`invalid value: integer \`${mode}\`, expected u32`);
  if ((mode & ~MAX_WRITTEN_MODE) !== 0) {
    refuse(`invalid value: integer \`${mode}\`, expected permission bits within 0o755 (no set-id, sticky or group or other write bit)`);
  }
  return mode;
}

type Invoke = (cmd: string, args?: Args) => Promise<unknown>;

// read_dir_files' bounds on what a page may ask.
const DIR_FILES_MAX_NAMES = 4;
const DIR_FILES_MAX_FILE_BYTES = 8 * 1024 * 1024;
const PLAIN_NAME = 'a file name without "/" or NUL, not "." or ".."';

/** A JSON value as the host's argument reader names it in a refusal. */
function shownValue(value: unknown): string {
  if (typeof value === "string") return `string ${JSON.stringify(value.length > 64 ? `${value.slice(0, 64)}...` : value)}`;
  if (Array.isArray(value)) return "sequence";
  if (typeof value === "number" && Number.isInteger(value)) return `integer \`${value}\``;
  return typeof value === "number" ? `floating point \`${value}\`` : String(value);
}

/**
 * read_dir_files as the host answers it, made of the commands a page would
 * call one by one (the listing, the status of what a link leads to, each
 * name's status and text), so every link and error behaves as those do. The
 * whole folder comes in one answer.
 */
export async function readDirFilesByParts(invoke: Invoke, args: Args): Promise<unknown> {
  const cmd = "plugin:fs|read_dir_files";
  const path = requiredText(args, "path", cmd);
  const names = requiredTexts(args, "names", cmd);
  if (names.length === 0 || names.length > DIR_FILES_MAX_NAMES) {
    throw invalidArgs("names", cmd, `invalid value: sequence, expected one to ${DIR_FILES_MAX_NAMES} file names`);
  }
  for (const name of names) {
    if (name === "" || name === "." || name === ".." || name.includes("/") || name.includes("\0")) {
      throw invalidArgs("names", cmd, `invalid value: ${shownValue(name)}, expected ${PLAIN_NAME}`);
    }
  }
  const maxBytes = args.maxBytes;
  if (maxBytes === undefined) throw invalidArgs("maxBytes", cmd, `command ${cmd} missing required key maxBytes`);
  if (typeof maxBytes !== "number" || !Number.isInteger(maxBytes) || maxBytes < 1 || maxBytes > DIR_FILES_MAX_FILE_BYTES) {
    throw invalidArgs("maxBytes", cmd, `invalid value: ${shownValue(maxBytes)}, expected a size of 1 to ${DIR_FILES_MAX_FILE_BYTES} bytes`);
  }
  let listing: Array<{ name: string; isDirectory: boolean; isSymlink: boolean }>;
  try {
    listing = (await invoke("plugin:fs|read_dir", { path })) as typeof listing;
  } catch (error) {
    throw String(error).replace(/^read_dir /, "read_dir_files ");
  }
  const base = path === "/" ? "" : path.replace(/\/+$/, "");
  const entries = [];
  for (const entry of listing) {
    const dir = `${base}/${entry.name}`;
    if (!entry.isDirectory) {
      if (!entry.isSymlink) continue;
      try {
        if (!((await invoke("plugin:fs|stat", { path: dir })) as { isDirectory: boolean }).isDirectory) continue;
      } catch {
        continue;
      }
    }
    const files = [];
    for (const name of names) {
      const file = `${dir}/${name}`;
      try {
        const info = (await invoke("plugin:fs|stat", { path: file })) as { isFile: boolean; size: number };
        if (!info.isFile) throw `${file} is not a regular file`;
        if (info.size > maxBytes) throw `${file} is larger than ${maxBytes} bytes`;
        files.push({ text: (await invoke("plugin:fs|read_text_file", { path: file })) as string });
      } catch (error) {
        files.push({ error: String(error) });
      }
    }
    entries.push({ name: entry.name, files });
  }
  return { entries, next: null };
}

// The system's words for the error numbers the host reports.
const OS_ERRORS: Record<number, string> = {
  2: "No such file or directory",
  5: "Input/output error",
  17: "File exists",
  20: "Not a directory",
  21: "Is a directory",
  39: "Directory not empty",
};
const invalidArgs = (key: string, cmd: string, reason: string) => `invalid args \`${key}\` for command \`${cmd}\`: ${reason}`;
/** A text argument the command requires, read as the host's bridge reads it. */
function requiredText(args: Args, key: string, cmd: string): string {
  const value = args[key];
  if (value === undefined) throw invalidArgs(key, cmd, `command ${cmd} missing required key ${key}`);
  if (typeof value !== "string") throw invalidArgs(key, cmd, `invalid type: expected a string`);
  return value;
}
const CONVERSATION_ID = /^[0-9a-z]{1,64}$/;
const INDEX_BACKUP = /^index\.\d{4}-\d{2}-\d{2}\.json$/;
const osError = (cmd: string, path: string, code: number) => `${cmd} ${path}: ${OS_ERRORS[code]} (os error ${code})`;

// --- the message-log commands: conversations/<folder>/messages.jsonl, changed in place

const LOG_FOLDER = /^[A-Za-z0-9_-]{1,128}$/;
const MAX_LINES_BYTES = 64 * 1024 * 1024;
const MAX_MESSAGE_ID_BYTES = 4096;
const MESSAGE_LOG_COMMANDS = new Set(["append_message_lines", "replace_message_line", "remove_message_lines"]);
const logPathOf = (folder: string) => `${APP_DATA}/conversations/${folder}/messages.jsonl`;
const LOG_REFUSALS = {
  link: "it is a symbolic link (links are not followed here)",
  notFolder: "a symbolic link or something other than a folder is in the way",
  folder: "it is a folder",
};
const byteLength = (text: string) => encoder.encode(text).length;

/** Why the host refuses a line for a log, or null. */
function unusableLine(line: string): string | null {
  if (line === "") return "an empty line";
  if (byteLength(line) > MAX_LINES_BYTES) return `a line of more than ${MAX_LINES_BYTES} bytes`;
  if (line.includes("\n") || line.includes("\r")) return "a line break inside a line";
  if (line.includes("\0")) return "a NUL byte inside a line";
  return null;
}

function badMessageId(id: string): string | null {
  if (id === "") return "an empty message id";
  if (byteLength(id) > MAX_MESSAGE_ID_BYTES) return `a message id of more than ${MAX_MESSAGE_ID_BYTES} bytes`;
  return null;
}

/** A list of texts the command requires, read as the host's bridge reads it. */
function requiredTexts(args: Args, key: string, cmd: string): string[] {
  const value = args[key];
  if (value === undefined) throw invalidArgs(key, cmd, `command ${cmd} missing required key ${key}`);
  if (!Array.isArray(value) || value.some((v) => typeof v !== "string")) {
    throw invalidArgs(key, cmd, "invalid type: expected a sequence of strings");
  }
  return value as string[];
}

// The host's trimEnd of a log's bytes: ASCII white space, then the Unicode spaces and the BOM.
const WIDE_SPACES = [
  "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
  "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\ufeff",
].map((c) => encoder.encode(c));

function trimmedEnd(bytes: Uint8Array): number {
  let end = bytes.length;
  const endsWith = (tail: Uint8Array) => end >= tail.length && tail.every((b, i) => bytes[end - tail.length + i] === b);
  for (;;) {
    const c = end > 0 ? bytes[end - 1]! : -1;
    if (c === 0x20 || (c >= 0x09 && c <= 0x0d)) {
      end--;
      continue;
    }
    const space = WIDE_SPACES.find(endsWith);
    if (!space) return end;
    end -= space.length;
  }
}

const lineDecoder = new TextDecoder("utf-8", { ignoreBOM: true });

/** The message id of the line [from, to) as JSON.parse reads it; the file's first line without its BOM. */
function lineIdOf(bytes: Uint8Array, from: number, to: number): string | undefined {
  let view = bytes.subarray(from, to);
  if (from === 0 && view[0] === 0xef && view[1] === 0xbb && view[2] === 0xbf) view = view.subarray(3);
  try {
    const value: unknown = JSON.parse(lineDecoder.decode(view));
    if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
    const id = (value as Record<string, unknown>).id;
    return typeof id === "string" ? id : undefined;
  } catch {
    return undefined;
  }
}

/** The lines of bytes[0, end) split at "\n", as [from, to) pairs; no bytes is one empty line. */
function lineSpans(bytes: Uint8Array, end: number): Array<[number, number]> {
  const spans: Array<[number, number]> = [];
  let from = 0;
  for (let i = 0; i < end; i++) {
    if (bytes[i] !== 0x0a) continue;
    spans.push([from, i]);
    from = i + 1;
  }
  spans.push([from, end]);
  return spans;
}

function joined(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}
export function createMemoryHost(): MemoryHost {
  const folders = new Set<string>(["/"]);
  const files = new Map<string, Uint8Array>();
  const links = new Map<string, string>();
  const modes = new Map<string, number>();
  /** A file about to be made where none is: the bits a removed file of that name had are gone with it. */
  const beforeNewFile = (path: string) => {
    if (!files.has(path)) modes.delete(path);
  };
  const fileMode = (path: string) => 0o100000 | (modes.get(path) ?? 0o644);
  const failures: Array<{ cmd: string; match: (path: string) => boolean; times: number }> = [];
  const calls: Array<{ cmd: string; args: Args }> = [];
  let jitter = 0;

  const addFolders = (path: string) => {
    for (let p = path; p !== "/" && !folders.has(p); p = parentOf(p)) folders.add(p);
  };
  /** What is at `path`: a folder, a file, or the error number reaching it gives. */
  const kindOf = (path: string): "folder" | "file" | 2 | 20 => {
    if (folders.has(path)) return "folder";
    if (files.has(path)) return "file";
    for (let p = parentOf(path); ; p = parentOf(p)) {
      if (files.has(p)) return 20;
      if (folders.has(p) || p === "/") return 2;
    }
  };
  /** The file's bytes, or the error reading it gives. */
  const readBytes = (cmd: string, path: string): Uint8Array => {
    const kind = kindOf(path);
    if (kind === "folder") throw osError(cmd, path, 21);
    if (kind !== "file") throw osError(cmd, path, kind);
    return files.get(path)!;
  };

  /**
   * Where a path leads, as the host's real_path answers: the deepest existing
   * part resolved through its links (at most 40), the rest as written; the
   * last component is kept even when it is a link. Null when the links cannot
   * be followed.
   */
  const realLocation = (path: string): string | null => {
    const done: string[] = [];
    const todo = path.split("/").filter(Boolean);
    let followed = 0;
    let missing = false;
    while (todo.length > 0) {
      const part = todo.shift()!;
      if (part === ".") continue;
      if (part === "..") {
        if (missing) return null;
        done.pop();
        continue;
      }
      done.push(part);
      if (missing || todo.length === 0) continue;
      const here = `/${done.join("/")}`;
      const target = links.get(here);
      if (target === undefined) {
        if (!folders.has(here) && !files.has(here)) missing = true;
        continue;
      }
      if (++followed > 40 || target === "") return null;
      done.pop();
      if (target.startsWith("/")) done.length = 0;
      todo.unshift(...target.split("/").filter(Boolean));
    }
    return `/${done.join("/")}`;
  };
  /** The host's check of a written path: absolute, without ".." or NUL; answers its normal form. */
  const writtenPath = (path: string): string => {
    const parts = path.split("/");
    if (!path.startsWith("/") || parts.includes("..") || path.includes("\0")) throw `forbidden path: ${path}`;
    return `/${parts.filter((p) => p !== "" && p !== ".").join("/")}`;
  };

  /**
   * The host's confined removal of APP_DATA/<folders...>/<name>: no link on
   * the way is entered; a link or file at the name goes as it is; a folder
   * there goes with its content when `folderToo`.
   */
  const removeBeneath = (way: string[], name: string, folderToo: boolean) => {
    const shown = `${[...way, name].join("/")}`;
    let at = APP_DATA;
    for (const folder of way) {
      at = `${at}/${folder}`;
      // A folder on the way is opened as a folder without following a link: a link there is "not a directory".
      if (links.has(at) || files.has(at)) throw `could not remove ${shown}: ${OS_ERRORS[20]} (os error 20)`;
      if (!folders.has(at)) return;
    }
    const path = `${at}/${name}`;
    if (links.delete(path) || files.delete(path)) return;
    if (!folders.has(path)) return;
    if (!folderToo) throw `could not remove ${shown}: ${OS_ERRORS[21]} (os error 21)`;
    const inside = (p: string) => p.startsWith(`${path}/`);
    for (const f of [...files.keys()]) if (inside(f)) files.delete(f);
    for (const l of [...links.keys()]) if (inside(l)) links.delete(l);
    for (const d of [...folders]) if (inside(d)) folders.delete(d);
    folders.delete(path);
  };

  /**
   * The host's confined move of APP_DATA/<folder>/<from> to <to> beside it:
   * no link on the way entered, only a real folder moved, nothing replaced.
   */
  const moveBeneath = (folder: string, from: string, to: string) => {
    const fail = (code: number) => {
      throw `could not move ${folder}/${from} to ${folder}/${to}: ${OS_ERRORS[code]} (os error ${code})`;
    };
    const at = `${APP_DATA}/${folder}`;
    if (links.has(at) || files.has(at)) fail(20);
    if (!folders.has(at)) return;
    const source = `${at}/${from}`;
    const target = `${at}/${to}`;
    if (links.has(source) || files.has(source)) fail(20);
    if (!folders.has(source)) return;
    if (links.has(target) || files.has(target) || folders.has(target)) fail(17);
    const moved = (p: string) => (p === source || p.startsWith(`${source}/`) ? target + p.slice(source.length) : p);
    for (const [p, bytes] of [...files]) if (moved(p) !== p) (files.delete(p), files.set(moved(p), bytes));
    for (const [p, linked] of [...links]) if (moved(p) !== p) (links.delete(p), links.set(moved(p), linked));
    for (const p of [...folders]) if (moved(p) !== p) (folders.delete(p), folders.add(moved(p)));
  };

  /**
   * The host's way to a conversation's log: no link on the way or at the log,
   * a folder in its place refused. Answers the log's path and whether a
   * folder on the way is missing.
   */
  const logPlace = (what: string, folder: string): { path: string; missing: boolean } => {
    const refuse = (why: string) => {
      throw `could not ${what} conversations/${folder}/messages.jsonl: ${why}`;
    };
    let missing = false;
    for (const at of [`${APP_DATA}/conversations`, `${APP_DATA}/conversations/${folder}`]) {
      if (links.has(at) || files.has(at)) refuse(LOG_REFUSALS.notFolder);
      if (!folders.has(at)) missing = true;
      if (missing) break;
    }
    const path = logPathOf(folder);
    if (links.has(path)) refuse(LOG_REFUSALS.link);
    if (folders.has(path)) refuse(LOG_REFUSALS.folder);
    return { path, missing };
  };

  /** Appends to the log, its folders made when missing; a torn last line is ended first. */
  const appendToLog = (folder: string, text: string) => {
    const { path } = logPlace("append to", folder);
    addFolders(parentOf(path));
    const before = files.get(path) ?? new Uint8Array();
    const torn = before.length > 0 && before[before.length - 1] !== 0x0a;
    files.set(path, joined(before, encoder.encode(torn ? `\n${text}` : text)));
  };

  /** The log's bytes, or null when there is none. */
  const readLog = (folder: string): Uint8Array | null => {
    const { path, missing } = logPlace("read", folder);
    return missing ? null : (files.get(path) ?? null);
  };

  const replaceInLog = (folder: string, id: string, line: string, last: boolean): "replaced" | "appended" => {
    const bytes = readLog(folder);
    if (bytes !== null) {
      const end = trimmedEnd(bytes);
      const needle = JSON.stringify(id);
      const matching = lineSpans(bytes, end).filter(
        ([from, to]) => lineDecoder.decode(bytes.subarray(from, to)).includes(needle) && lineIdOf(bytes, from, to) === id,
      );
      const match = last ? matching[matching.length - 1] : matching[0];
      if (match) {
        const [from, to] = match;
        const next = joined(bytes.subarray(0, from), encoder.encode(line), bytes.subarray(to, end), encoder.encode("\n"));
        files.set(logPathOf(folder), next);
        return "replaced";
      }
    }
    appendToLog(folder, `${line}\n`);
    return "appended";
  };

  const removeFromLog = (folder: string, ids: Set<string>): number => {
    const bytes = readLog(folder);
    if (bytes === null || ids.size === 0) return 0;
    const spans = lineSpans(bytes, trimmedEnd(bytes));
    const kept = spans.filter(([from, to]) => {
      const id = lineIdOf(bytes, from, to);
      return id === undefined || !ids.has(id);
    });
    if (kept.length === spans.length) return 0;
    files.set(logPathOf(folder), joined(...kept.map(([from, to]) => joined(bytes.subarray(from, to), encoder.encode("\n")))));
    return spans.length - kept.length;
  };

  /** A failure that fail() asked for, thrown in place of the answer. */
  const failIfAsked = (cmd: string, path: string) => {
    const failure = failures.find((f) => f.times > 0 && f.cmd === cmd && f.match(path));
    if (failure) {
      failure.times--;
      throw osError(cmd, path, 5);
    }
  };

  const answer = (cmd: string, args: Args): unknown => {
    const path =
      typeof args.path === "string"
        ? args.path
        : MESSAGE_LOG_COMMANDS.has(cmd) && typeof args.conversationId === "string"
          ? logPathOf(args.conversationId)
          : "";
    failIfAsked(cmd, path);
    switch (cmd) {
      case "plugin:path|resolve_directory":
        return APP_DATA;
      case "plugin:fs|exists":
        return folders.has(path) || files.has(path);
      case "plugin:fs|stat": {
        const kind = kindOf(path);
        if (typeof kind === "number") throw osError("stat", path, kind);
        const isDirectory = kind === "folder";
        return {
          size: files.get(path)?.length ?? 0,
          mtime: 0,
          atime: 0,
          birthtime: null,
          isFile: !isDirectory,
          isDirectory,
          isSymlink: false,
          readonly: false,
          mode: isDirectory ? 0o40755 : fileMode(path),
        };
      }
      case "plugin:fs|real_path": {
        const real = realLocation(writtenPath(path));
        if (real === null) throw `real_path ${path}: its symbolic links cannot be followed`;
        return real;
      }
      case "plugin:fs|lstat": {
        const written = writtenPath(path);
        const at = realLocation(written);
        if (at === null) throw `forbidden path: ${path}`;
        const target = links.get(at);
        const kind = target === undefined ? kindOf(at) : "link";
        if (typeof kind === "number") throw osError("lstat", written, kind);
        return {
          size: target?.length ?? files.get(at)?.length ?? 0,
          mtime: 0,
          atime: 0,
          birthtime: null,
          isFile: kind === "file",
          isDirectory: kind === "folder",
          isSymlink: kind === "link",
          readonly: false,
          mode: kind === "link" ? 0o120777 : kind === "folder" ? 0o40755 : fileMode(at),
        };
      }
      case "plugin:fs|read_file":
        return readBytes("read_file", path).slice();
      case "plugin:fs|read_text_file": {
        const bytes = readBytes("read_text_file", path);
        try {
          return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
        } catch {
          throw `read_text_file ${path}: stream did not contain valid UTF-8`;
        }
      }
      case "plugin:fs|write_text_file": {
        const options = args.options as { append?: boolean; create?: boolean } | undefined;
        const kind = kindOf(path);
        if (kind === "folder") throw osError("write_text_file", path, 21);
        if (kind === 20) throw osError("write_text_file", path, 20);
        if (kind === 2 && (options?.create === false || !folders.has(parentOf(path)))) {
          throw osError("write_text_file", path, 2);
        }
        const append = options?.append === true;
        const before = append ? (files.get(path) ?? new Uint8Array()) : new Uint8Array();
        const added = encoder.encode(args.data as string);
        const next = new Uint8Array(before.length + added.length);
        next.set(before);
        next.set(added, before.length);
        beforeNewFile(path);
        files.set(path, next);
        return null;
      }
      case "plugin:fs|write_file": {
        const mode = writtenMode(args, cmd);
        const kind = kindOf(path);
        if (kind === "folder") throw osError("write_file", path, 21);
        if (kind === 20) throw osError("write_file", path, 20);
        if (kind === 2 && !folders.has(parentOf(path))) throw osError("write_file", path, 2);
        beforeNewFile(path);
        files.set(path, Uint8Array.from(args.data as Uint8Array | number[]));
        // The umask of a user's session (022) leaves these bits as they are.
        if (mode !== undefined) modes.set(path, mode);
        return null;
      }
      case "plugin:fs|copy_file": {
        const from = args.fromPath as string;
        const to = args.toPath as string;
        const bytes = readBytes("copy_file", from);
        const kind = kindOf(to);
        if (kind === "folder") throw osError("copy_file", to, 21);
        if (kind === 20) throw osError("copy_file", to, 20);
        if (kind === 2 && !folders.has(parentOf(to))) throw osError("copy_file", to, 2);
        files.set(to, bytes.slice());
        // The copy takes the file's permissions along.
        if (modes.has(from)) modes.set(to, modes.get(from)!);
        else modes.delete(to);
        return null;
      }
      case "atomic_write_text": {
        const folder = parentOf(path);
        const blocked = kindOf(folder);
        if (blocked === "file" || blocked === 20) throw `create_dir_all(${folder}) failed: ${OS_ERRORS[20]} (os error 20)`;
        if (folders.has(path)) throw `atomic rename failed: ${OS_ERRORS[21]} (os error 21)`;
        addFolders(folder);
        beforeNewFile(path);
        files.set(path, encoder.encode(args.content as string));
        return null;
      }
      case "plugin:fs|mkdir": {
        const recursive = (args.options as { recursive?: boolean } | undefined)?.recursive === true;
        if (!recursive) {
          const kind = kindOf(path);
          if (kind === "folder" || kind === "file") throw osError("mkdir", path, 17);
          if (kind === 20 || !folders.has(parentOf(path))) throw osError("mkdir", path, kind);
          folders.add(path);
          return null;
        }
        // Each missing folder from the top down, as far as it goes.
        const parts = path.split("/").filter(Boolean);
        let prefix = "";
        for (const [i, part] of parts.entries()) {
          prefix += `/${part}`;
          if (files.has(prefix)) throw osError("mkdir", path, i === parts.length - 1 ? 17 : 20);
          folders.add(prefix);
        }
        return null;
      }
      case "plugin:fs|remove": {
        if (files.delete(path)) return null;
        const kind = kindOf(path);
        if (typeof kind === "number") throw osError("remove", path, kind);
        const inside = (p: string) => p.startsWith(`${path}/`);
        const hasContent = [...files.keys(), ...folders].some(inside);
        const recursive = (args.options as { recursive?: boolean } | undefined)?.recursive === true;
        if (hasContent && !recursive) throw osError("remove", path, 39);
        for (const f of [...files.keys()]) if (inside(f)) files.delete(f);
        for (const d of [...folders]) if (inside(d)) folders.delete(d);
        folders.delete(path);
        return null;
      }
      case "delete_conversation_files":
      case "remove_checkpoint": {
        const id = requiredText(args, "conversationId", cmd);
        if (!CONVERSATION_ID.test(id)) throw invalidArgs("conversationId", cmd, "not a conversation id");
        if (cmd === "remove_checkpoint") {
          removeBeneath(["conversations", id], "checkpoint.json", false);
          return null;
        }
        let failed: unknown = null;
        for (const folder of ["conversations", "sessions"]) {
          try {
            removeBeneath([folder], id, true);
          } catch (error) {
            failed ??= error;
          }
        }
        if (failed !== null) throw failed;
        return null;
      }
      case "move_conversation_files": {
        const from = requiredText(args, "fromId", cmd);
        if (!CONVERSATION_ID.test(from)) throw invalidArgs("fromId", cmd, "not a conversation id");
        const to = requiredText(args, "toId", cmd);
        if (!CONVERSATION_ID.test(to)) throw invalidArgs("toId", cmd, "not a conversation id");
        if (from === to) throw `the conversation ${to} is already there`;
        for (const folder of ["conversations", "sessions"]) moveBeneath(folder, from, to);
        return null;
      }
      case "remove_index_backup": {
        const name = requiredText(args, "name", cmd);
        if (!INDEX_BACKUP.test(name)) {
          throw invalidArgs("name", cmd, "not an index backup name (index.YYYY-MM-DD.json)");
        }
        removeBeneath(["backups"], name, false);
        return null;
      }
      case "remove_diagnostic_probe": {
        const parts = path.split("/");
        if (!path.startsWith("/") || parts.slice(1).some((p) => p === "" || p === "." || p === "..")) {
          throw `not an absolute path without "." or ".." parts: ${path}`;
        }
        const name = parts[parts.length - 1]!;
        if (!/^tarnix-diag-\d{1,20}\.tmp$/.test(name)) throw `not a diagnostic probe file: ${name}`;
        if (folders.has(path)) throw `could not remove ${path}: ${OS_ERRORS[21]} (os error 21)`;
        if (!links.delete(path)) files.delete(path);
        return null;
      }
      case "append_message_lines": {
        const folder = requiredText(args, "conversationId", cmd);
        const lines = requiredTexts(args, "lines", cmd);
        if (!LOG_FOLDER.test(folder)) throw invalidArgs("conversationId", cmd, "not a conversation id");
        let total = 0;
        for (const line of lines) {
          const reason = unusableLine(line);
          if (reason !== null) throw invalidArgs("lines", cmd, reason);
          total += byteLength(line) + 1;
        }
        if (total > MAX_LINES_BYTES) throw invalidArgs("lines", cmd, `more than ${MAX_LINES_BYTES} bytes of lines`);
        if (lines.length > 0) appendToLog(folder, lines.map((l) => `${l}\n`).join(""));
        return null;
      }
      case "replace_message_line": {
        const folder = requiredText(args, "conversationId", cmd);
        const id = requiredText(args, "messageId", cmd);
        const line = requiredText(args, "line", cmd);
        if (!LOG_FOLDER.test(folder)) throw invalidArgs("conversationId", cmd, "not a conversation id");
        const badId = badMessageId(id);
        if (badId !== null) throw invalidArgs("messageId", cmd, badId);
        const badLine = unusableLine(line);
        if (badLine !== null) throw invalidArgs("line", cmd, badLine);
        return replaceInLog(folder, id, line, args.last === true);
      }
      case "remove_message_lines": {
        const folder = requiredText(args, "conversationId", cmd);
        const ids = requiredTexts(args, "messageIds", cmd);
        if (!LOG_FOLDER.test(folder)) throw invalidArgs("conversationId", cmd, "not a conversation id");
        for (const id of ids) {
          const badId = badMessageId(id);
          if (badId !== null) throw invalidArgs("messageIds", cmd, badId);
        }
        return removeFromLog(folder, new Set(ids));
      }
      case "plugin:fs|read_dir": {
        const kind = kindOf(path);
        if (kind === "file") throw osError("read_dir", path, 20);
        if (kind !== "folder") throw osError("read_dir", path, kind);
        const names = new Map<string, boolean>();
        for (const f of files.keys()) if (parentOf(f) === path) names.set(f.slice(path.length + 1), false);
        for (const d of folders) if (d !== path && parentOf(d) === path) names.set(d.slice(path.length + 1), true);
        return [...names].map(([name, isDirectory]) => ({ name, isDirectory, isFile: !isDirectory, isSymlink: false }));
      }
    }
    // The host's permission table knows every plugin command; others it looks up.
    throw cmd.startsWith("plugin:") ? `Command ${cmd} not allowed by ACL` : `Command ${cmd} not found`;
  };

  const self: MemoryHost & { bridgeInvoke?: Invoke } = {
    folders,
    files,
    links,
    modes,
    calls,
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      if (jitter > 0) await new Promise((resolve) => setTimeout(resolve, Math.random() * jitter));
      if (cmd === "plugin:fs|read_dir_files") {
        failIfAsked(cmd, typeof args.path === "string" ? args.path : "");
        // Through the bridge of a host built on this one, when there is one, so its links behave as there.
        return readDirFilesByParts((c, a) => (self.bridgeInvoke ?? self.invoke)(c, a), args);
      }
      return answer(cmd, args);
    },
    readText: (path) => {
      const bytes = files.get(path);
      return bytes ? decoder.decode(bytes) : undefined;
    },
    writeText: (path, text) => {
      addFolders(parentOf(path));
      beforeNewFile(path);
      files.set(path, encoder.encode(text));
    },
    fail: (cmd, match, times = 1) => failures.push({ cmd, match, times }),
    setJitter: (maxMs) => {
      jitter = maxMs;
    },
  };
  return self;
}
