// The workspace's instructions file, .tarnix/TARNIX.md: read when present,
// written in one step (the old text stays whole until the new one replaces
// it), the folder made first when missing.

import { exists, mkdir, readTextFile } from "../platform/fs";
import { writeUserFile } from "../platform/atomicWrite";
import { joinPath } from "../platform/paths";

export const INSTRUCTIONS_FOLDER = ".tarnix";
export const INSTRUCTIONS_FILE = "TARNIX.md";

export function instructionsPath(workspace: string): string {
  return joinPath(workspace, INSTRUCTIONS_FOLDER, INSTRUCTIONS_FILE);
}

export async function hasInstructions(workspace: string): Promise<boolean> {
  try {
    return await exists(instructionsPath(workspace));
  } catch {
    return false;
  }
}

/** The instructions' text; empty when there is no file yet. */
export async function readInstructions(workspace: string): Promise<string> {
  const path = instructionsPath(workspace);
  return (await exists(path)) ? readTextFile(path) : "";
}

export async function saveInstructions(workspace: string, text: string): Promise<void> {
  const folder = joinPath(workspace, INSTRUCTIONS_FOLDER);
  if (!(await exists(folder))) await mkdir(folder, { recursive: true });
  await writeUserFile(instructionsPath(workspace), text);
}
