// For the memory library's unit tests: the in-memory host with the home
// folder at HOME, and symbolic links that behave as on a real disk: a folder
// listing reports them as links, reading a link and the atomic write through
// one reach the file it points to, and removing one removes only the link.

import { createMemoryHost, type MemoryHost } from "../platform/memoryHost";

export const HOME = "/Users/alice";
export const GLOBAL_DIR = `${HOME}/.tarnix/memory`;

const parentOf = (p: string) => p.slice(0, p.lastIndexOf("/")) || "/";

export interface LinkingHost extends MemoryHost {
  /** The bridge's invoke with links followed as the real host follows them. */
  bridgeInvoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  link(path: string, target: string): void;
}

export function createLinkingHost(): LinkingHost {
  const host = createMemoryHost();
  const followed = (path: string): string => {
    const target = host.links.get(path);
    if (target === undefined) return path;
    return target.startsWith("/") ? target : `${parentOf(path)}/${target}`;
  };
  const bridgeInvoke = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    const path = args.path as string | undefined;
    if (cmd === "plugin:path|resolve_directory" && args.directory === "home") return HOME;
    if (cmd === "plugin:fs|read_dir" && path !== undefined) {
      const entries = (await host.invoke(cmd, args)) as Array<Record<string, unknown>>;
      for (const link of host.links.keys()) {
        if (parentOf(link) === path) entries.push({ name: link.slice(path.length + 1), isDirectory: false, isFile: false, isSymlink: true });
      }
      return entries;
    }
    if (path !== undefined && host.links.has(path)) {
      if (cmd === "plugin:fs|remove") {
        host.links.delete(path);
        return null;
      }
      if (["plugin:fs|read_text_file", "plugin:fs|read_file", "plugin:fs|stat", "atomic_write_text", "plugin:fs|write_text_file"].includes(cmd)) {
        return host.invoke(cmd, { ...args, path: followed(path) });
      }
    }
    return host.invoke(cmd, args);
  };
  return Object.assign(host, {
    bridgeInvoke,
    link: (path: string, target: string) => {
      host.links.set(path, target);
    },
  });
}
