// The text diff of one recorded file change. The history index is a file in
// the skill folder and may have been edited by anyone, so every path it names
// is read only when it resolves inside that folder.

import { createTwoFilesPatch } from "diff";
import { readTextFile } from "../../platform/fs";
import { normalizePath } from "../../platform/paths";
import { isWithinFolder, resolveInsideFolder } from "../../skills/paths";

export type FileChangeAction = "modified" | "created" | "removed";

export interface RecordedFileChange {
  relPath: string;
  snapshotPath: string | null | undefined;
  action: FileChangeAction | string;
}

export const NO_TEXTUAL_DIFF = "(no textual diff — content may be identical)";

/** The text of a file inside the skill folder; empty when it is outside, missing or unreadable. */
async function readInside(path: string | null): Promise<string> {
  if (path === null) return "";
  try {
    return await readTextFile(path);
  } catch {
    return "";
  }
}

/** An absolute snapshot path as a path inside the skill folder, or null when it lies elsewhere. */
async function snapshotInside(skillDir: string, snapshotPath: string | null | undefined): Promise<string | null> {
  if (!snapshotPath) return null;
  const base = normalizePath(skillDir).replace(/\/+$/, "");
  const target = normalizePath(snapshotPath);
  if (!isWithinFolder(base, target) || target === base) return null;
  return resolveInsideFolder(base, target.slice(base.length + 1));
}

/** The before and after texts a change compares. */
export async function changeTexts(skillDir: string, change: RecordedFileChange): Promise<{ before: string; after: string }> {
  const current = async () => readInside(await resolveInsideFolder(skillDir, change.relPath));
  const snapshot = async () => readInside(await snapshotInside(skillDir, change.snapshotPath));
  switch (change.action) {
    case "modified":
      return { before: await snapshot(), after: await current() };
    case "created":
      return { before: "", after: await current() };
    case "removed":
      return { before: await snapshot(), after: "" };
    default:
      return { before: "", after: "" };
  }
}

/** The unified diff without its file headers (the first four lines), or the no-diff text. */
export function unifiedDiffBody(relPath: string, before: string, after: string): string {
  const patch = createTwoFilesPatch(relPath, relPath, before, after);
  const body = patch.split("\n").slice(4).join("\n");
  return body.trim() === "" ? NO_TEXTUAL_DIFF : body.replace(/\n$/, "");
}

export type DiffLineKind = "header" | "hunk" | "added" | "removed" | "context";

export function diffLineKind(line: string): DiffLineKind {
  if (line.startsWith("+++") || line.startsWith("---")) return "header";
  if (line.startsWith("@@")) return "hunk";
  if (line.startsWith("+")) return "added";
  if (line.startsWith("-")) return "removed";
  return "context";
}
