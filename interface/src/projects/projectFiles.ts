// A project's files: its folder and its written instructions, kept in the
// folder as .tarnix/TARNIX.md (the prompt reads them as the project's rules).
// Writing them replaces the file in one step, as one of the user's own files:
// a new file gets the user's umask and no backup is left beside it.

import { writeUserFile } from "../platform/atomicWrite";
import { homeDir } from "../platform/folders";
import { exists, mkdir, readTextFile, stat } from "../platform/fs";
import { joinPath } from "../platform/paths";

/** What is wrong with a name that becomes a folder name; each is a key of the project texts. */
export type ProjectNameProblem = "nameSeparator" | "nameControl" | "nameLeadingDot";

/**
 * Why the (already trimmed) name cannot be one folder name under the projects
 * folder, or null when it can. An empty name is not a problem here: it only
 * keeps Create disabled.
 */
export function projectNameProblem(name: string): ProjectNameProblem | null {
  if (name.includes("/") || name.includes("\\")) return "nameSeparator";
  // NUL, the other control characters, DEL and the C1 controls.
  if (/[\u0000-\u001f\u007f-\u009f]/.test(name)) return "nameControl";
  // Also "." and "..", which would name the projects folder or its parent.
  if (name.startsWith(".")) return "nameLeadingDot";
  return null;
}

/** Where projects made from scratch live: ~/Documents/Tarnix/Projects. */
export async function defaultProjectsFolder(): Promise<string> {
  return joinPath(await homeDir(), "Documents", "Tarnix", "Projects");
}

export function instructionsFolder(workspacePath: string): string {
  return joinPath(workspacePath, ".tarnix");
}

export function instructionsPath(workspacePath: string): string {
  return joinPath(workspacePath, ".tarnix", "TARNIX.md");
}

export function hasInstructions(workspacePath: string): Promise<boolean> {
  return exists(instructionsPath(workspacePath));
}

/** Files larger than this are not read for showing. */
export const INSTRUCTIONS_PREVIEW_MAX_BYTES = 1024 * 1024;
/** The most characters shown of the instructions. */
export const INSTRUCTIONS_PREVIEW_MAX_CHARS = 20_000;

export type InstructionsPreview =
  | { kind: "none" }
  /** `text` is cut to the shown bound; `cut` says whether anything was left out. */
  | { kind: "text"; text: string; cut: boolean }
  | { kind: "tooLarge"; size: number }
  | { kind: "unreadable"; error: string };

/** The folder's instructions as far as they are shown, read without taking more than the bound. */
export async function readInstructionsPreview(workspacePath: string): Promise<InstructionsPreview> {
  const path = instructionsPath(workspacePath);
  try {
    if (!(await exists(path))) return { kind: "none" };
    const info = await stat(path);
    if (!info.isFile) return { kind: "unreadable", error: `${path} is not a file` };
    if (info.size > INSTRUCTIONS_PREVIEW_MAX_BYTES) return { kind: "tooLarge", size: info.size };
    const text = await readTextFile(path);
    const cut = text.length > INSTRUCTIONS_PREVIEW_MAX_CHARS;
    return { kind: "text", text: cut ? text.slice(0, INSTRUCTIONS_PREVIEW_MAX_CHARS) : text, cut };
  } catch (error) {
    return { kind: "unreadable", error: errorText(error) };
  }
}

/** Creates the folder with its missing parents; an existing folder is fine. */
export async function createProjectFolder(workspacePath: string): Promise<void> {
  await mkdir(workspacePath, { recursive: true });
}

/** Writes the instructions as the folder's .tarnix/TARNIX.md, creating .tarnix when missing. */
export async function writeInstructions(workspacePath: string, text: string): Promise<void> {
  await mkdir(instructionsFolder(workspacePath), { recursive: true });
  await writeUserFile(instructionsPath(workspacePath), text);
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}
