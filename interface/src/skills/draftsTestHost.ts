// For the drafts and history tests: the in-memory host with the home folder
// at HOME and symbolic links that behave as on a real disk (a listing reports
// them as links, reading or writing one reaches the file it points to,
// removing one removes only the link), plus the host commands those modules
// use that it lacks: rename with the system's rules (a folder may replace
// only an empty folder), the write with a backup beside the file, and
// putting a backup back. fail() works for these as for the others.

import { createMemoryHost, type MemoryHost } from "../platform/memoryHost";

export const HOME = "/Users/alice";

type Args = Record<string, unknown>;

export interface SkillsTestHost extends MemoryHost {
  /** The bridge's invoke. */
  bridgeInvoke(cmd: string, args?: Args): Promise<unknown>;
  link(path: string, target: string): void;
}

const FOLLOWED = ["plugin:fs|read_text_file", "plugin:fs|read_file", "plugin:fs|stat", "atomic_write_text", "plugin:fs|write_text_file"];

/** The memory host whose links are listed, followed by reads and writes, and removed as links. */
function createLinkingHost(): SkillsTestHost {
  const host = createMemoryHost();
  const followed = (path: string): string => {
    const target = host.links.get(path);
    if (target === undefined) return path;
    return target.startsWith("/") ? target : `${parentOf(path)}/${target}`;
  };
  const bridgeInvoke = async (cmd: string, args: Args = {}): Promise<unknown> => {
    const path = args.path as string | undefined;
    if (cmd === "plugin:path|resolve_directory" && args.directory === "home") return HOME;
    if (cmd === "plugin:fs|read_dir" && path !== undefined) {
      const entries = (await host.invoke(cmd, args)) as Array<Record<string, unknown>>;
      for (const link of host.links.keys()) {
        if (parentOf(link) === path) entries.push({ name: nameOf(link), isDirectory: false, isFile: false, isSymlink: true });
      }
      return entries;
    }
    if (path !== undefined && host.links.has(path)) {
      if (cmd === "plugin:fs|remove") return (host.links.delete(path), null);
      if (cmd === "plugin:fs|exists") return host.invoke(cmd, { ...args, path: followed(path) });
      if (FOLLOWED.includes(cmd)) return host.invoke(cmd, { ...args, path: followed(path) });
    }
    return host.invoke(cmd, args);
  };
  return Object.assign(host, { bridgeInvoke, link: (path: string, target: string) => void host.links.set(path, target) });
}

const parentOf = (p: string) => p.slice(0, p.lastIndexOf("/")) || "/";
const nameOf = (p: string) => p.slice(p.lastIndexOf("/") + 1);
const BACKUP_NAME = /^\.(.+)\.backup\.\d+(?:\.\d+)?$/;

const osError = (cmd: string, path: string, code: number, words: string) => `${cmd} ${path}: ${words} (os error ${code})`;

export function createSkillsTestHost(): SkillsTestHost {
  const host = createLinkingHost();
  const failures: Array<{ cmd: string; match: (path: string) => boolean; times: number }> = [];
  const { folders, files, links } = host;

  const isInside = (p: string, folder: string) => p.startsWith(`${folder}/`);
  const kindOf = (p: string) => (links.has(p) ? "link" : folders.has(p) ? "folder" : files.has(p) ? "file" : null);

  const movePrefix = (from: string, to: string) => {
    const moved = (p: string) => (p === from || isInside(p, from) ? to + p.slice(from.length) : p);
    for (const [p, bytes] of [...files]) if (moved(p) !== p) (files.delete(p), files.set(moved(p), bytes));
    for (const [p, target] of [...links]) if (moved(p) !== p) (links.delete(p), links.set(moved(p), target));
    for (const p of [...folders]) if (moved(p) !== p) (folders.delete(p), folders.add(moved(p)));
  };

  const rename = (from: string, to: string) => {
    const cmd = "rename";
    const source = kindOf(from);
    if (source === null) throw osError(cmd, from, 2, "No such file or directory");
    if (!folders.has(parentOf(to))) throw osError(cmd, to, 2, "No such file or directory");
    const target = kindOf(to);
    if (source === "folder") {
      if (isInside(to, from)) throw osError(cmd, to, 22, "Invalid argument");
      if (target === "file" || target === "link") throw osError(cmd, to, 20, "Not a directory");
      const full = [...files.keys(), ...folders, ...links.keys()].some((p) => isInside(p, to));
      if (target === "folder" && full) throw osError(cmd, to, 39, "Directory not empty");
      folders.delete(to);
    } else if (target === "folder") {
      throw osError(cmd, to, 21, "Is a directory");
    } else {
      files.delete(to);
      links.delete(to);
    }
    movePrefix(from, to);
  };

  const writeWithBackup = (path: string, content: string) => {
    let backup: string | null = null;
    const previous = files.get(path);
    if (previous) {
      const first = `${parentOf(path)}/.${nameOf(path)}.backup.${Date.now()}`;
      backup = first;
      for (let n = 1; kindOf(backup) !== null; n++) backup = `${first}.${n}`;
      files.set(backup, previous.slice());
    }
    host.writeText(path, content);
    return { wrote: true, backup_path: backup };
  };

  const restore = (target: string, backup: string) => {
    if (!files.has(backup)) throw `backup not found: ${backup}`;
    const match = BACKUP_NAME.exec(nameOf(backup));
    if (!match || match[1] !== nameOf(target) || parentOf(backup) !== parentOf(target)) {
      throw `not a backup of ${target}: ${backup}`;
    }
    files.set(target, files.get(backup)!);
    files.delete(backup);
    return null;
  };

  const extra: Record<string, (args: Args) => unknown> = {
    "plugin:fs|rename": (a) => (rename(a.oldPath as string, a.newPath as string), null),
    atomic_write_with_backup: (a) => writeWithBackup(a.path as string, a.content as string),
    restore_from_backup: (a) => restore(a.target as string, a.backup as string),
  };
  const pathOf = (args: Args) => (args.path ?? args.oldPath ?? args.target ?? "") as string;

  const bridgeInvoke = host.bridgeInvoke;
  host.bridgeInvoke = async (cmd, args = {}) => {
    const run = extra[cmd];
    if (!run) return bridgeInvoke(cmd, args);
    host.calls.push({ cmd, args });
    const failure = failures.find((f) => f.times > 0 && f.cmd === cmd && f.match(pathOf(args)));
    if (failure) {
      failure.times--;
      throw osError(cmd, pathOf(args), 5, "Input/output error");
    }
    return run(args);
  };
  const fail = host.fail;
  host.fail = (cmd, match, times = 1) => {
    if (extra[cmd]) failures.push({ cmd, match, times });
    else fail(cmd, match, times);
  };
  return host;
}

