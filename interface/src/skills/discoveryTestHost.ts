// For the discovery tests: the in-memory host with a home folder, a resource
// folder and a current folder, whose symbolic links behave as on a real disk
// (listings report them as links, lstat sees the link itself, every other
// command goes where the links lead), and whose listings can be held back to
// order two discoveries.

import { createMemoryHost, type MemoryHost } from "../platform/memoryHost";

export const HOME = "/Users/alice";
export const RESOURCES = "/Applications/Tarnix.app/Contents/Resources";
export const CWD = "/dev/tarnix/interface";

type Args = Record<string, unknown>;

export interface DiscoveryHost extends MemoryHost {
  bridgeInvoke(cmd: string, args?: Args): Promise<unknown>;
  link(path: string, target: string): void;
  /** Holds listings of `path` until the answered function is called. */
  holdListing(path: string): () => void;
}

const parentOf = (p: string) => p.slice(0, p.lastIndexOf("/")) || "/";

/** The paths joined from the last absolute one, "." and ".." taken lexically. */
function lexical(paths: string[]): string {
  const parts: string[] = [];
  for (const path of paths) {
    if (path.startsWith("/")) parts.length = 0;
    for (const part of path.split("/")) {
      if (part === "..") parts.pop();
      else if (part !== "" && part !== ".") parts.push(part);
    }
  }
  return `/${parts.join("/")}`;
}

export function createDiscoveryHost(): DiscoveryHost {
  const host = createMemoryHost();
  const held = new Map<string, Promise<void>>();

  /** Where a path leads with every link followed, the last one too; null for a loop. */
  const followed = async (path: string): Promise<string | null> => {
    let at = path;
    for (let hops = 0; hops < 40; hops++) {
      try {
        at = (await host.invoke("plugin:fs|real_path", { path: at })) as string;
      } catch {
        return null;
      }
      const target = host.links.get(at);
      if (target === undefined) return at;
      // The link's folder is real already, so its ".." parts can be taken lexically.
      at = lexical([target.startsWith("/") ? target : `${parentOf(at)}/${target}`]);
    }
    return null;
  };

  const listing = async (path: string, args: Args) => {
    const entries = (await host.invoke("plugin:fs|read_dir", { ...args, path })) as Array<Record<string, unknown>>;
    for (const link of host.links.keys()) {
      if (parentOf(link) === path) entries.push({ name: link.slice(path.length + 1), isDirectory: false, isFile: false, isSymlink: true });
    }
    return entries;
  };

  const bridgeInvoke = async (cmd: string, args: Args = {}): Promise<unknown> => {
    if (cmd === "plugin:path|resolve_directory") {
      if (args.directory === "home") return HOME;
      if (args.directory === "resource") return args.path === undefined ? RESOURCES : `${RESOURCES}/${String(args.path)}`;
      return host.invoke(cmd, args);
    }
    // Resolved against the current folder, lexically, as the host's path plugin does it.
    if (cmd === "plugin:path|resolve") return lexical([CWD, ...(args.paths as string[])]);
    const path = args.path;
    if (typeof path !== "string" || cmd === "plugin:fs|lstat" || cmd === "plugin:fs|real_path") return host.invoke(cmd, args);
    const real = await followed(path);
    if (real === null) throw `${cmd} ${path}: Too many levels of symbolic links (os error 62)`;
    if (cmd === "plugin:fs|exists") return host.invoke(cmd, { ...args, path: real });
    if (cmd === "plugin:fs|read_dir") {
      await held.get(path);
      return listing(real, args);
    }
    return host.invoke(cmd, { ...args, path: real });
  };

  return Object.assign(host, {
    bridgeInvoke,
    link: (path: string, target: string) => {
      host.links.set(path, target);
    },
    holdListing: (path: string) => {
      let release!: () => void;
      held.set(path, new Promise<void>((resolve) => (release = resolve)));
      return () => {
        held.delete(path);
        release();
      };
    },
  });
}
