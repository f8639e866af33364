// For the unit tests: the host's file plugin, path plugin and atomic write
// over an in-memory file system, with the same rules the real host keeps
// (a plain write needs its folder, a folder with content needs a recursive
// removal, an atomic write creates its folders). Answers can be delayed by a
// few milliseconds in random order, so operations interleave as they do
// against the real host, and single commands can be made to fail.

export const APP_DATA = "/Users/alice/Library/Application Support/com.tarnix.app";

type Args = Record<string, unknown>;

export interface MemoryHost {
  invoke(cmd: string, args?: Args): Promise<unknown>;
  /** Every folder and file, by absolute path. */
  folders: Set<string>;
  files: Map<string, Uint8Array>;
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

export function createMemoryHost(): MemoryHost {
  const folders = new Set<string>(["/"]);
  const files = new Map<string, Uint8Array>();
  const failures: Array<{ cmd: string; match: (path: string) => boolean; times: number }> = [];
  const calls: Array<{ cmd: string; args: Args }> = [];
  let jitter = 0;

  const addFolders = (path: string) => {
    for (let p = path; p !== "/" && !folders.has(p); p = parentOf(p)) folders.add(p);
  };
  const missing = (cmd: string, path: string) => `${cmd} ${path}: No such file or directory (os error 2)`;

  const answer = (cmd: string, args: Args): unknown => {
    const path = (args.path as string | undefined) ?? "";
    const failure = failures.find((f) => f.times > 0 && f.cmd === cmd && f.match(path));
    if (failure) {
      failure.times--;
      throw `${cmd} ${path}: Input/output error (os error 5)`;
    }
    switch (cmd) {
      case "plugin:path|resolve_directory":
        return APP_DATA;
      case "plugin:fs|exists":
        return folders.has(path) || files.has(path);
      case "plugin:fs|stat": {
        const isDirectory = folders.has(path);
        if (!isDirectory && !files.has(path)) throw missing("stat", path);
        return {
          size: files.get(path)?.length ?? 0,
          mtime: 0,
          atime: 0,
          birthtime: null,
          isFile: !isDirectory,
          isDirectory,
          isSymlink: false,
          readonly: false,
          mode: isDirectory ? 0o40755 : 0o100600,
        };
      }
      case "plugin:fs|read_file": {
        const bytes = files.get(path);
        if (!bytes) throw missing("read_file", path);
        return bytes.slice();
      }
      case "plugin:fs|read_text_file": {
        const bytes = files.get(path);
        if (!bytes) throw missing("read_text_file", path);
        return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
      }
      case "plugin:fs|write_text_file": {
        if (!folders.has(parentOf(path))) throw missing("write_text_file", path);
        const append = (args.options as { append?: boolean } | undefined)?.append === true;
        const before = append ? (files.get(path) ?? new Uint8Array()) : new Uint8Array();
        const added = encoder.encode(args.data as string);
        const next = new Uint8Array(before.length + added.length);
        next.set(before);
        next.set(added, before.length);
        files.set(path, next);
        return null;
      }
      case "atomic_write_text":
        addFolders(parentOf(path));
        files.set(path, encoder.encode(args.content as string));
        return null;
      case "plugin:fs|mkdir": {
        const recursive = (args.options as { recursive?: boolean } | undefined)?.recursive === true;
        if (recursive) addFolders(path);
        else if (folders.has(parentOf(path)) && !folders.has(path)) folders.add(path);
        else throw `mkdir ${path}: File exists or parent missing`;
        return null;
      }
      case "plugin:fs|remove": {
        if (files.delete(path)) return null;
        if (!folders.has(path)) throw missing("remove", path);
        const inside = (p: string) => p.startsWith(`${path}/`);
        const hasContent = [...files.keys(), ...folders].some(inside);
        const recursive = (args.options as { recursive?: boolean } | undefined)?.recursive === true;
        if (hasContent && !recursive) throw `remove ${path}: Directory not empty (os error 39)`;
        for (const f of [...files.keys()]) if (inside(f)) files.delete(f);
        for (const d of [...folders]) if (inside(d)) folders.delete(d);
        folders.delete(path);
        return null;
      }
      case "plugin:fs|read_dir": {
        if (!folders.has(path)) throw missing("read_dir", path);
        const names = new Map<string, boolean>();
        for (const f of files.keys()) if (parentOf(f) === path) names.set(f.slice(path.length + 1), false);
        for (const d of folders) if (d !== path && parentOf(d) === path) names.set(d.slice(path.length + 1), true);
        return [...names].map(([name, isDirectory]) => ({ name, isDirectory, isFile: !isDirectory, isSymlink: false }));
      }
    }
    throw `Command ${cmd} not found`;
  };

  return {
    folders,
    files,
    calls,
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      if (jitter > 0) await new Promise((resolve) => setTimeout(resolve, Math.random() * jitter));
      return answer(cmd, args);
    },
    readText: (path) => {
      const bytes = files.get(path);
      return bytes ? decoder.decode(bytes) : undefined;
    },
    writeText: (path, text) => {
      addFolders(parentOf(path));
      files.set(path, encoder.encode(text));
    },
    fail: (cmd, match, times = 1) => failures.push({ cmd, match, times }),
    setJitter: (maxMs) => {
      jitter = maxMs;
    },
  };
}
