// What every way of bringing a skill or agent in from outside shares: the
// content guard on its main file, the path rules for entries of an archive,
// and the one way a file is written into the installed folder.

import { evaluate, scanContent } from "../contentGuard";
import { mkdir, writeFile } from "../platform/fs";
import { ensureParentDir } from "../platform/paths";
import { useSettingsStore } from "../settings/settingsStore";
import { resolveInsideFolder } from "./paths";

/**
 * Null when the guard is off or lets the text through; else the message of
 * the block, naming the file ("SKILL.md", "AGENT.md") and what was found.
 */
export function guardBlockMessage(fileName: string, text: string): string | null {
  const { enableContentGuard, bypass } = useSettingsStore.getState().safety;
  if (!enableContentGuard) return null;
  const scan = scanContent(text, { bypass: new Set(bypass) });
  if (evaluate(scan, "skill-create") !== "block") return null;
  const findings = scan.findings.map((f) => `${f.description} (line ${f.line})`).join("; ");
  return `${fileName} was blocked by the safety scanner: ${findings}`;
}

/**
 * True for an archive path that could leave the folder it is unpacked into:
 * ".." anywhere, a leading "/" or "\", a drive letter, or a NUL.
 */
export function isUnsafeEntryPath(path: string): boolean {
  return path.includes("..") || /^[/\\]/.test(path) || /^[A-Za-z]:/.test(path) || path.includes("\0");
}

/**
 * The permission bits an installed file gets from its source's mode (a
 * file's, or one an archive records): rwxr-xr-x when the source had any
 * execute bit, else rw-r--r--. Set-id, sticky and group or other write bits
 * never carry over.
 */
export function installedFileMode(sourceMode: number): number {
  return (sourceMode & 0o111) !== 0 ? 0o755 : 0o644;
}

/**
 * Writes bytes to `relPath` inside `folder`, creating the folders on the
 * way, with the bits `installedFileMode` gives for `sourceMode` (also over a
 * file that was there). Refuses a path that leaves the folder or passes a
 * symbolic link, so an existing link in an overwritten folder is never
 * written through.
 */
export async function writeInside(folder: string, relPath: string, data: Uint8Array, sourceMode: number): Promise<void> {
  const path = await pathInside(folder, relPath);
  await ensureParentDir(path);
  await writeFile(path, data, { mode: installedFileMode(sourceMode) });
}

/** Creates the folder `relPath` inside `folder` (with parents), by the same rule. */
export async function mkdirInside(folder: string, relPath: string): Promise<void> {
  await mkdir(await pathInside(folder, relPath), { recursive: true });
}

async function pathInside(folder: string, relPath: string): Promise<string> {
  const path = await resolveInsideFolder(folder, relPath);
  if (path === null) throw new Error(`Refusing to write "${relPath}": it would leave ${folder} or pass a symbolic link`);
  return path;
}
