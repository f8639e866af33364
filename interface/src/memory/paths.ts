/**
 * Where memories live: the global folder "{home}/.tarnix/memory" and one
 * folder per workspace, "{home}/.tarnix/projects/{slug}/memory"; the names of
 * memory files; and the check every operation by file name goes through, so
 * that a name coming from the model or a file can only ever reach a plain
 * file directly inside a memory folder.
 */

import { shortId } from "../base/utils";
import { homeDir } from "../platform/folders";
import { joinPath, normalizePath } from "../platform/paths";

export const MEMORY_INDEX_FILE = "MEMORY.md";

const SLUG_LIMIT = 200;

/**
 * The folder name of a workspace under "{home}/.tarnix/projects": every
 * character but a-z, A-Z and 0-9 becomes "-"; a result over 200 characters is
 * cut to 200 and followed by "-" and the base-36 djb2 hash of the path.
 */
export function workspaceSlug(path: string): string {
  const slug = path.replace(/[^a-zA-Z0-9]/g, "-");
  if (slug.length <= SLUG_LIMIT) return slug;
  let hash = 5381;
  for (let i = 0; i < path.length; i++) hash = (hash * 33 + path.charCodeAt(i)) | 0;
  return `${slug.slice(0, SLUG_LIMIT)}-${Math.abs(hash).toString(36)}`;
}

let home: Promise<string> | null = null;

/** The home folder, looked up once per session (a failed look-up is tried again). */
function homeFolder(): Promise<string> {
  if (home === null) {
    const lookup = homeDir();
    home = lookup;
    lookup.catch(() => {
      if (home === lookup) home = null;
    });
  }
  return home;
}

/** Forgets the home folder (tests). */
export function resetHomeFolder(): void {
  home = null;
}

/** "{home}/.tarnix", where Tarnix keeps its files in the home folder. */
export async function tarnixHome(): Promise<string> {
  return joinPath(await homeFolder(), ".tarnix");
}

function workspaceKey(workspacePath: string | null | undefined): string | null {
  return workspacePath ? normalizePath(workspacePath) : null;
}

/** The name of a workspace's memory folder under "projects" (null: the global folder); two paths of one slug share a folder. */
export function memoryFolderSlug(workspacePath: string | null | undefined): string | null {
  const workspace = workspaceKey(workspacePath);
  return workspace === null ? null : workspaceSlug(workspace);
}

/** The memory folder of a workspace, or the global one without a workspace. */
export async function getMemoryDir(workspacePath?: string | null): Promise<string> {
  const base = await tarnixHome();
  const workspace = workspaceKey(workspacePath);
  return workspace === null ? joinPath(base, "memory") : joinPath(base, "projects", workspaceSlug(workspace), "memory");
}

/** A name lower-cased, every run of other characters than a-z, 0-9 and CJK made one "_", no "_" at its ends, at most 60 characters. */
function fileStem(text: string): string {
  return text
    .toLowerCase()
    .replace(/[^a-z0-9\u4e00-\u9fff]+/g, "_")
    .replace(/^_+|_+$/g, "")
    .slice(0, 60);
}

/**
 * The file name of a new memory: "{type}_{stem}.md", the stem made of the
 * name. The type, which comes from the model, is reduced the same way, so
 * nothing of it can break the index line or the prompt's memory tags.
 */
export function memoryFileName(type: string, name: string): string {
  return `${fileStem(type) || "project"}_${fileStem(name) || shortId()}.md`;
}

/** Why a text is not a bare memory file name, or null when it is one. */
function fileNameFault(name: unknown): string | null {
  if (typeof name !== "string" || name === "") return "it is empty";
  if (/[/\\]/.test(name)) return "it contains a path separator";
  if (/[\u0000-\u001f\u007f]/.test(name)) return "it contains a control character";
  if (name.includes("..")) return 'it contains ".."';
  // The index line links it as [name](name) and the prompt quotes it in a tag.
  if (/["<>[\]()`]/.test(name)) return "it contains a quote, bracket or parenthesis";
  if (name.startsWith(".")) return 'it starts with "."';
  if (!name.endsWith(".md")) return 'it does not end in ".md"';
  // Compared without case: on a case-insensitive disk "memory.md" is the index.
  if (name.toLowerCase() === MEMORY_INDEX_FILE.toLowerCase()) return "it is the index file";
  return null;
}

export function isMemoryFileName(name: unknown): name is string {
  return fileNameFault(name) === null;
}

/** Throws unless the name is a bare memory file name ("{something}.md", no folders, not the index). */
export function checkMemoryFileName(name: unknown): string {
  const fault = fileNameFault(name);
  if (fault !== null) throw new Error(`Not a memory file name: ${JSON.stringify(String(name))} (${fault})`);
  return name as string;
}

/**
 * The folder and name of a memory file's path when the folder is a memory
 * folder (the global one or a workspace's) and the name a memory file name;
 * null for any other path.
 */
export async function memoryFileLocation(filePath: string): Promise<{ folder: string; filename: string } | null> {
  if (typeof filePath !== "string" || filePath.includes("\0")) return null;
  const path = joinPath(filePath);
  const slash = path.lastIndexOf("/");
  if (slash <= 0) return null;
  const folder = path.slice(0, slash);
  const filename = path.slice(slash + 1);
  if (!isMemoryFileName(filename)) return null;
  const base = await tarnixHome();
  if (folder === joinPath(base, "memory")) return { folder, filename };
  const projects = `${joinPath(base, "projects")}/`;
  if (!folder.startsWith(projects)) return null;
  // A slug is letters, digits and "-" only, so it can be neither "." nor "..".
  return /^[A-Za-z0-9-]+\/memory$/.test(folder.slice(projects.length)) ? { folder, filename } : null;
}
