// Copy-on-modify for skill_manage: a skill from any source but the
// project's own skill area is copied there before it is changed, and the
// copy's front matter records where it came from.

import { isMap, isScalar, parseDocument, Scalar, type YAMLMap } from "yaml";
import { atomicWriteText } from "../../platform/atomicWrite";
import { copyFile, exists, mkdir, readDir, readTextFile, remove } from "../../platform/fs";
import { basename, joinPath, normalizePath } from "../../platform/paths";
import { splitFrontMatter } from "../../skills/frontMatter";
import { isSinglePathSegment, unsafeNameMessage } from "../../skills/names";
import { workspaceSkillsDir } from "../../skills/paths";
import type { SkillDefinition } from "../../skills/types";

const HISTORY_FOLDER = ".history";

/** The file a skill was read from: "SKILL.md", or "skill.md" for a skill that has only that. */
export function skillFileName(skill: Pick<SkillDefinition, "filePath">): string {
  return basename(skill.filePath ?? "") === "skill.md" ? "skill.md" : "SKILL.md";
}

/** Where the project's copy of the skill lives: the workspace-auto folder + the skill name. */
export async function forkFolderOf(skill: Pick<SkillDefinition, "name">, workspace: string): Promise<string> {
  if (!isSinglePathSegment(skill.name)) throw new Error(unsafeNameMessage(skill.name));
  return joinPath(await workspaceSkillsDir(workspace), skill.name);
}

export function sameFolder(a: string, b: string): boolean {
  const clean = (p: string) => normalizePath(p).replace(/\/+$/, "");
  return clean(a) === clean(b);
}

/** Copies a folder's files byte for byte; symbolic links are skipped, and so is the history of the top folder. */
async function copyTree(from: string, to: string, top: boolean): Promise<void> {
  for (const entry of await readDir(from)) {
    if (entry.isSymlink || (top && entry.name === HISTORY_FOLDER)) continue;
    const source = joinPath(from, entry.name);
    const target = joinPath(to, entry.name);
    if (entry.isDirectory) {
      await mkdir(target, { recursive: true });
      await copyTree(source, target, false);
    } else if (entry.isFile) {
      await copyFile(source, target);
    }
  }
}

/**
 * The project's copy of a skill, made now unless it exists already (an
 * earlier copy is used as it is, not brought up to date). Answers its folder.
 */
export async function forkSkillToWorkspace(skill: SkillDefinition, workspace: string): Promise<string> {
  const target = await forkFolderOf(skill, workspace);
  if (sameFolder(target, skill.skillDir) || (await exists(target))) return target;
  await mkdir(target, { recursive: true });
  try {
    await copyTree(skill.skillDir, target, true);
    const skillFile = joinPath(target, skillFileName(skill));
    const text = await readTextFile(skillFile).catch(() => "");
    if (text !== "") await atomicWriteText(skillFile, stampForkMetadata(text, skill, Date.now()));
  } catch (error) {
    // A half-made copy would be taken for a finished one next time.
    await remove(target, { recursive: true }).catch(() => undefined);
    throw error;
  }
  return target;
}

function quoted(value: string): Scalar<string> {
  const scalar = new Scalar(value);
  scalar.type = Scalar.QUOTE_DOUBLE;
  return scalar;
}

/** The front matter with the keys set in its `metadata` map; null when that cannot be done without breaking it. */
function withMetadata(yamlText: string, entries: ReadonlyArray<[string, string]>): string | null {
  const doc = parseDocument(yamlText);
  if (doc.errors.length > 0 || !isMap(doc.contents)) return null;
  const current: unknown = doc.get("metadata", true);
  let metadata: YAMLMap;
  if (current === undefined || current === null || (isScalar(current) && current.value === null)) {
    metadata = doc.createNode({}) as YAMLMap;
    doc.set("metadata", metadata);
  } else if (isMap(current)) {
    metadata = current;
  } else {
    return null;
  }
  for (const [key, value] of entries) metadata.set(key, quoted(value));
  return doc.toString({ lineWidth: 0 });
}

/**
 * Records in the front matter's `metadata` where a copied skill came from
 * and when it was copied. A text without front matter, or whose front
 * matter or `metadata` is not a map, comes back unchanged.
 */
export function stampForkMetadata(
  text: string,
  origin: { name: string; source?: string },
  forkedAt: number,
): string {
  const parts = splitFrontMatter(text);
  if (!parts) return text;
  const yamlText = withMetadata(parts.yamlText, [
    ["tarnix-origin-source", origin.source ?? "unknown"],
    ["tarnix-origin-name", origin.name],
    ["tarnix-forked-at", String(forkedAt)],
  ]);
  if (yamlText === null) return text;
  const body = parts.body.replace(/^(?:\r?\n)+/, "");
  return `---\n${yamlText.endsWith("\n") ? yamlText : `${yamlText}\n`}---\n\n${body}`;
}
