// Folder import: a skill folder (with SKILL.md) or an agent folder (with
// AGENT.md) picked by the user is copied into the user's skills or agents
// folder under its front-matter name. The copy never follows a symbolic link
// and leaves the edit history behind.

import { errorMessage } from "../base/errors";
import { exists, lstat, mkdir, readDir, readFile, readTextFile } from "../platform/fs";
import { joinPath } from "../platform/paths";
import { readFrontMatterName } from "./frontMatter";
import { guardBlockMessage, mkdirInside, writeInside } from "./installFiles";
import { isSinglePathSegment } from "./names";
import { markSkillOrigin, ORIGIN_FILE_NAME } from "./origin";
import { isWithinFolder, userAgentsDir, userSkillsDir } from "./paths";

export type FolderImportResult =
  | { ok: true; name: string; fileCount: number }
  | { ok: false; code: string; message: string };

export interface FolderImportOptions {
  overwrite?: boolean;
}

/** A skill's or agent's edit history stays with the original. */
const HISTORY_FOLDER = ".history";

interface FolderKind {
  fileName: "SKILL.md" | "AGENT.md";
  missingCode: string;
  label: "Skill" | "Agent";
  root: () => Promise<string>;
}

const SKILL_FOLDER: FolderKind = { fileName: "SKILL.md", missingCode: "NO_SKILL_MD", label: "Skill", root: userSkillsDir };
const AGENT_FOLDER: FolderKind = { fileName: "AGENT.md", missingCode: "NO_AGENT_MD", label: "Agent", root: userAgentsDir };

export function importSkillFolder(folder: string, options: FolderImportOptions = {}): Promise<FolderImportResult> {
  return importFolder(folder, SKILL_FOLDER, options);
}

export function importAgentFolder(folder: string, options: FolderImportOptions = {}): Promise<FolderImportResult> {
  return importFolder(folder, AGENT_FOLDER, options);
}

const failure = (code: string, message: string): FolderImportResult => ({ ok: false, code, message });

/** Only a failure to read the main file or to test a path is thrown. */
async function importFolder(folder: string, kind: FolderKind, options: FolderImportOptions): Promise<FolderImportResult> {
  const manifest = joinPath(folder, kind.fileName);
  // A linked main file would be read here but never copied.
  if (!(await exists(manifest)) || (await lstat(manifest)).isSymlink) {
    return failure(kind.missingCode, `Folder does not contain ${kind.fileName}`);
  }
  const text = await readTextFile(manifest);
  const name = readFrontMatterName(text);
  if (name == null || !isSinglePathSegment(name)) {
    return failure("NO_NAME", `${kind.fileName} is missing a valid "name" field in frontmatter`);
  }
  const blocked = guardBlockMessage(kind.fileName, text);
  if (blocked !== null) return failure("BLOCKED", blocked);

  const target = joinPath(await kind.root(), name);
  if ((await exists(target)) && options.overwrite !== true) {
    return failure("ALREADY_EXISTS", `${kind.label} "${name}" already exists`);
  }
  if (isWithinFolder(folder, target)) return failure("COPY_FAILED", "Cannot import a folder into itself");

  try {
    // Marked before the first file, so a copy that fails midway still asks before its commands run;
    // marked again after, in case the copy brought one along.
    await mkdir(target, { recursive: true });
    await markSkillOrigin(target, "import");
    const fileCount = await copyTree(folder, target, "");
    await markSkillOrigin(target, "import");
    return { ok: true, name, fileCount };
  } catch (error) {
    return failure("COPY_FAILED", errorMessage(error));
  }
}

/** Copies `source/rel` into `target/rel`; returns the number of files copied. */
async function copyTree(source: string, target: string, rel: string): Promise<number> {
  let count = 0;
  for (const entry of await readDir(rel === "" ? source : joinPath(source, rel))) {
    // The source's own marker is never copied over the one this import wrote.
    if (entry.isSymlink || (rel === "" && entry.name.toLowerCase() === ORIGIN_FILE_NAME)) continue;
    const childRel = rel === "" ? entry.name : `${rel}/${entry.name}`;
    if (entry.isDirectory) {
      if (entry.name === HISTORY_FOLDER) continue;
      await mkdirInside(target, childRel);
      count += await copyTree(source, target, childRel);
    } else if (entry.isFile) {
      const from = joinPath(source, childRel);
      await writeInside(target, childRel, await readFile(from), (await lstat(from)).mode);
      count++;
    }
  }
  return count;
}
