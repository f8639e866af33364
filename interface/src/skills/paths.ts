// Where skills and agents live, and the one way a relative path given by a
// model, a form, an archive or a history file becomes a path inside a skill
// folder.

import { homeDir } from "../platform/folders";
import { lstat } from "../platform/fs";
import { joinPath, normalizePath } from "../platform/paths";
import { workspaceSlug } from "../memory/paths";

/** "~/.tarnix/skills" */
export async function userSkillsDir(): Promise<string> {
  return joinPath(await homeDir(), ".tarnix/skills");
}

/** "~/.tarnix/agents" */
export async function userAgentsDir(): Promise<string> {
  return joinPath(await homeDir(), ".tarnix/agents");
}

/** The per-project skill area: "~/.tarnix/projects/{slug}/skills". */
export async function workspaceSkillsDir(workspace: string): Promise<string> {
  return joinPath(await homeDir(), ".tarnix/projects", workspaceSlug(normalizePath(workspace)), "skills");
}

/** The drafts root of a workspace: the per-project skill area + "drafts". */
export async function draftsRootDir(workspace: string): Promise<string> {
  return joinPath(await workspaceSkillsDir(workspace), "drafts");
}

/** The trash of rejected and expired drafts. */
export async function draftsTrashDir(workspace: string): Promise<string> {
  return joinPath(await draftsRootDir(workspace), ".trash");
}

/**
 * The parts of a relative path: backslashes count as "/", empty and "."
 * parts are dropped (so a leading "/" stays inside); null when any part is
 * ".." or holds NUL.
 */
export function relativeParts(relPath: string): string[] | null {
  const parts = normalizePath(relPath)
    .split("/")
    .filter((part) => part !== "" && part !== ".");
  if (parts.some((part) => part === ".." || part.includes("\0"))) return null;
  return parts;
}

async function isLink(path: string): Promise<boolean | null> {
  try {
    return (await lstat(path)).isSymlink;
  } catch {
    return null; // not there (yet)
  }
}

/**
 * The absolute path of `relPath` inside `folder`, or null when it would leave
 * the folder: a ".." part, an empty path, or a symbolic link on the way (the
 * folder itself may be one). Parts that do not exist yet are fine, so the
 * answer can be written to.
 */
export async function resolveInsideFolder(folder: string, relPath: string): Promise<string | null> {
  const parts = relativeParts(relPath);
  if (parts === null || parts.length === 0) return null;
  let path = normalizePath(folder).replace(/\/+$/, "");
  for (let i = 0; i < parts.length; i++) {
    path = joinPath(path, parts[i]!);
    const link = await isLink(path);
    if (link === null) return joinPath(path, ...parts.slice(i + 1));
    if (link) return null;
  }
  return path;
}

/** True when `path` is `folder` or lies below it (text only). */
export function isWithinFolder(folder: string, path: string): boolean {
  const base = normalizePath(folder).replace(/\/+$/, "");
  const target = normalizePath(path);
  return target === base || target.startsWith(`${base}/`);
}
