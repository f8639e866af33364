/**
 * Where the workflows live and how one is found by name: only files directly
 * in that folder, never a name that reaches out of it.
 */

import { buildSettings } from "../../base/buildSettings";
import { errorMessage } from "../../base/errors";
import { resolve, resolveResource } from "../../platform/folders";
import { exists, readDir } from "../../platform/fs";
import { joinPath } from "../../platform/paths";
import { readBoundedTextFile } from "../../skills/skillLoader";
import { parseWorkflow, WORKFLOW_MAX_CHARS, type Workflow, type WorkflowParse } from "./parse";

export const WORKFLOWS_FOLDER_NAME = "builtin-graphs";
const WORKFLOW_SUFFIX = /\.ya?ml$/i;

async function existing(lookup: () => Promise<string>): Promise<string | null> {
  try {
    const folder = await lookup();
    return (await exists(folder)) ? folder : null;
  } catch {
    return null;
  }
}

/**
 * The application's "builtin-graphs" resource folder when it exists; for
 * development, "../builtin-graphs" or "builtin-graphs" in the current folder.
 * A test build may name a folder of its own instead.
 */
export async function findWorkflowsFolder(): Promise<string | null> {
  const testFolder = buildSettings().workflowsFolder;
  if (testFolder) return existing(async () => testFolder);
  for (const lookup of [
    () => resolveResource(WORKFLOWS_FOLDER_NAME),
    () => resolve(`../${WORKFLOWS_FOLDER_NAME}`),
    () => resolve(WORKFLOWS_FOLDER_NAME),
  ]) {
    const folder = await existing(lookup);
    if (folder) return folder;
  }
  return null;
}

/** A workflow file's name without its ".yaml" or ".yml". */
export function workflowName(fileName: string): string {
  return fileName.replace(WORKFLOW_SUFFIX, "");
}

/** The workflow files of the folder, in its listing order; throws when it cannot be read. */
export async function listWorkflowFiles(folder: string): Promise<string[]> {
  const entries = await readDir(folder);
  return entries.filter((entry) => !entry.isDirectory && WORKFLOW_SUFFIX.test(entry.name)).map((entry) => entry.name);
}

/** The file read and checked; a file that cannot be read fails like one that does not parse. */
export async function readWorkflowFile(path: string): Promise<WorkflowParse> {
  try {
    return parseWorkflow(await readBoundedTextFile(path, WORKFLOW_MAX_CHARS));
  } catch (error) {
    return { ok: false, error: errorMessage(error) };
  }
}

/**
 * Whether a name (its suffix gone) can only mean a file directly in the
 * folder: no separator of either kind, and not "." or "..".
 */
function staysInFolder(name: string): boolean {
  return !/[/\\]/.test(name) && name !== "." && name !== "..";
}

/** The valid workflow of that name in the folder ("name.yaml", then "name.yml"), or null. */
export async function findWorkflow(folder: string, name: string): Promise<Workflow | null> {
  const base = workflowName(name);
  if (!staysInFolder(base)) return null;
  for (const suffix of [".yaml", ".yml"]) {
    const path = joinPath(folder, `${base}${suffix}`);
    if (!(await exists(path).catch(() => false))) continue;
    const read = await readWorkflowFile(path);
    if (read.ok) return read.workflow;
  }
  return null;
}
