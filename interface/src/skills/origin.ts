// The marker an install leaves in a skill (or agent) folder it brought in
// from outside, so that the skill's commands can ask for approval before
// they first run. Installs write it before their first file, so a half-done
// install is marked too, and again after the last, so a marker shipped
// inside an archive or package never survives.

import { atomicWriteText } from "../platform/atomicWrite";
import { lstat, readTextFile } from "../platform/fs";
import { joinPath } from "../platform/paths";
import { resolveInsideFolder } from "./paths";

export const ORIGIN_FILE_NAME = ".tarnix-origin.json";

export type SkillOrigin = "import" | "download";

export interface SkillOriginRecord {
  origin: SkillOrigin;
  /** When it was installed (ISO 8601); empty when the marker could not be read. */
  at: string;
}

export async function markSkillOrigin(folder: string, origin: SkillOrigin): Promise<void> {
  const path = await resolveInsideFolder(folder, ORIGIN_FILE_NAME);
  if (path === null) throw new Error(`Cannot write ${ORIGIN_FILE_NAME} in ${folder}: a symbolic link is in the way`);
  const record: SkillOriginRecord = { origin, at: new Date().toISOString() };
  await atomicWriteText(path, `${JSON.stringify(record, null, 2)}\n`);
}

/**
 * The folder's marker, or null when it has none. A marker that is there but
 * cannot be read counts as an import: only installs write one, so its
 * presence alone says the folder came from outside.
 */
export async function readSkillOrigin(folder: string): Promise<SkillOriginRecord | null> {
  const path = joinPath(folder, ORIGIN_FILE_NAME);
  try {
    await lstat(path);
  } catch {
    return null;
  }
  try {
    const value: unknown = JSON.parse(await readTextFile(path));
    if (typeof value === "object" && value !== null) {
      const { origin, at } = value as { origin?: unknown; at?: unknown };
      if (origin === "import" || origin === "download") return { origin, at: typeof at === "string" ? at : "" };
    }
  } catch {
    // unreadable: fall through
  }
  return { origin: "import", at: "" };
}
