// Writes the SKILL.md or AGENT.md of a hand-edited definition into the user's
// folder (~/.tarnix/skills/<name>, ~/.tarnix/agents/<name>). Names are checked
// before they become paths, the text passes the content guard before anything
// is written, an existing definition is replaced only when the caller says the
// user agreed, and a rename moves the folder with all its files.

import { ContentSafetyError, evaluate, scanContent, type ScanResult } from "../contentGuard";
import { exists, mkdir, rename } from "../platform/fs";
import { atomicWriteText } from "../platform/atomicWrite";
import { dirname, joinPath, normalizePath } from "../platform/paths";
import { useSettingsStore } from "../settings/settingsStore";
import { isSinglePathSegment, unsafeNameMessage } from "./names";
import { resolveInsideFolder, userAgentsDir, userSkillsDir } from "./paths";

export type DefinitionKind = "skills" | "agents";

/** Lower-case letters, digits and hyphens, starting and ending with a letter or digit. */
export const ENTITY_NAME_PATTERN = /^[a-z0-9]([a-z0-9-]*[a-z0-9])?$/;

export interface SaveDefinitionOptions {
  /** The user agreed to replace the definition already in the target folder. */
  overwrite?: boolean;
}

/** A save that would replace another definition and was not confirmed. */
export class DefinitionExistsError extends Error {
  override readonly name = "DefinitionExistsError";
  readonly definitionName: string;

  constructor(kind: DefinitionKind, name: string) {
    super(`A ${kind === "skills" ? "skill" : "agent"} named "${name}" already exists.`);
    this.definitionName = name;
  }
}

function kindFolder(kind: DefinitionKind): Promise<string> {
  return kind === "skills" ? userSkillsDir() : userAgentsDir();
}

const trimSlashes = (path: string) => normalizePath(path).replace(/\/+$/, "");

/** True when a definition folder of that name is in the user's folder; false for a name that cannot be a folder. */
export async function definitionExists(kind: DefinitionKind, name: string): Promise<boolean> {
  if (!isSinglePathSegment(name)) return false;
  return exists(joinPath(await kindFolder(kind), name));
}

function blockedMessage(scan: ScanResult): string {
  const findings = scan.findings.map((f) => `${f.description} (line ${f.line})`).join("; ");
  return `Not saved: the content guard blocked this text: ${findings}`;
}

/** Throws ContentSafetyError when the guard is on and blocks the text. */
function screen(text: string): void {
  const { enableContentGuard, bypass } = useSettingsStore.getState().safety;
  if (!enableContentGuard) return;
  const scan = scanContent(text, { bypass: new Set(bypass) });
  if (evaluate(scan, "skill-create") === "block") {
    throw new ContentSafetyError(scan, "skill-create", blockedMessage(scan));
  }
}

/**
 * Writes `text` as `fileName` in ~/.tarnix/<kind>/<name>.
 *
 * - `oldFilePath`: the definition's file before a rename. When its folder is
 *   another folder of the user's, that folder is moved to the new name with
 *   everything in it before the file is written. A folder elsewhere (a project
 *   or built-in definition) is left where it is.
 * - A target folder that exists and is not the definition's own is replaced
 *   only with `overwrite`; then the file is written into it and the old folder
 *   stays untouched. Without it, DefinitionExistsError.
 *
 * Throws before touching anything for an unsafe name, a name that breaks the
 * name pattern where a new folder would be made, or a text the content guard
 * blocks. Answers the path written.
 */
export async function saveDefinitionFile(
  kind: DefinitionKind,
  fileName: string,
  name: string,
  text: string,
  oldFilePath?: string,
  options: SaveDefinitionOptions = {},
): Promise<string> {
  if (!isSinglePathSegment(name)) throw new Error(unsafeNameMessage(name));
  if (!isSinglePathSegment(fileName)) throw new Error(unsafeNameMessage(fileName));
  screen(text);

  const root = trimSlashes(await kindFolder(kind));
  const target = joinPath(root, name);
  const oldFolder = oldFilePath ? trimSlashes(dirname(oldFilePath)) : null;
  const inPlace = oldFolder === target;
  const targetExists = await exists(target);

  if (!targetExists && !ENTITY_NAME_PATTERN.test(name)) {
    throw new Error(`"${name}" is not a valid name: use lower-case letters, digits and hyphens, not at either end.`);
  }
  if (targetExists && !inPlace && !options.overwrite) throw new DefinitionExistsError(kind, name);

  const filePath = await resolveInsideFolder(root, `${name}/${fileName}`);
  if (filePath === null) throw new Error(`"${name}" leads outside ${root}.`);

  const moving = !targetExists && oldFolder !== null && !inPlace && isOwnFolder(root, oldFolder) && (await exists(oldFolder));
  if (moving) await rename(oldFolder, target);
  try {
    if (!moving) await mkdir(target, { recursive: true });
    await atomicWriteText(filePath, text);
  } catch (error) {
    if (moving) await rename(target, oldFolder).catch(() => undefined);
    throw error;
  }
  return filePath;
}

/** A definition folder directly inside the user's folder. */
function isOwnFolder(root: string, folder: string): boolean {
  return dirname(folder) === root;
}
