// Skill drafts: skills the assistant proposed on its own, kept per project in
// "drafts" until the user accepts them (they move into the project's skill
// folder) or rejects them (they move into "drafts/.trash"). Drafts expire
// after a time that depends on the proactivity setting; trash entries are
// purged after seven days.

import { atomicWriteText } from "../platform/atomicWrite";
import { exists, mkdir, readDir, readTextFile, remove, rename } from "../platform/fs";
import { joinPath } from "../platform/paths";
import { isSinglePathSegment, unsafeNameMessage } from "./names";
import { draftsRootDir, draftsTrashDir, workspaceSkillsDir } from "./paths";

export const DRAFT_META_FILE = ".tarnix-draft-meta.json";
export const SKILL_FILE = "SKILL.md";
export const LEGACY_DRAFT_REASON = "(legacy draft — predates Module G)";

const DAY_MS = 86_400_000;

export type Proactivity = "shy" | "companion" | "butler";
export type DraftAction = "create" | "patch";

/** How long a new draft lives, by proactivity. */
export const DRAFT_TTL_MS: Readonly<Record<Proactivity, number>> = {
  shy: 7 * DAY_MS,
  companion: 3 * DAY_MS,
  butler: 1 * DAY_MS,
};

/** Trash entries at least this old are purged. */
export const DRAFT_TRASH_TTL_MS = 7 * DAY_MS;

export interface SkillDraftMeta {
  action: DraftAction;
  triggerReason: string;
  parentSkill?: string;
  createdAt: number;
  expiresAt: number;
}

export interface SkillDraft extends SkillDraftMeta {
  /** The skill name. */
  id: string;
  skillName: string;
  skillDir: string;
  skillMdPath: string;
}

export interface WriteSkillDraftOptions {
  action?: DraftAction;
  /** "companion" when absent or unknown. */
  proactivity?: string;
  triggerReason?: string;
  parentSkill?: string;
  /** Overrides the time to live of the proactivity. */
  ttlMs?: number;
}

/** The time to live of a draft written under this proactivity. */
export function draftTtlFor(proactivity: string | undefined): number {
  return DRAFT_TTL_MS[proactivity as Proactivity] ?? DRAFT_TTL_MS.companion;
}

function checkName(name: string): void {
  if (!isSinglePathSegment(name)) throw new Error(unsafeNameMessage(name));
}

async function draftDirOf(name: string, workspace: string): Promise<string> {
  checkName(name);
  return joinPath(await draftsRootDir(workspace), name);
}

function metaText(meta: SkillDraftMeta): string {
  return JSON.stringify(meta, null, 2);
}

/** The meta file's content when it is one that counts, else null. */
export function parseDraftMeta(text: string): SkillDraftMeta | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null) return null;
  const record = value as Record<string, unknown>;
  const { action, createdAt, expiresAt } = record;
  if (action !== "create" && action !== "patch") return null;
  if (typeof createdAt !== "number" || typeof expiresAt !== "number") return null;
  const meta: SkillDraftMeta = {
    action,
    triggerReason: typeof record.triggerReason === "string" ? record.triggerReason : "",
    createdAt,
    expiresAt,
  };
  if (typeof record.parentSkill === "string") meta.parentSkill = record.parentSkill;
  return meta;
}

async function readTextOrNull(path: string): Promise<string | null> {
  try {
    return await readTextFile(path);
  } catch {
    return null;
  }
}

function draftOf(name: string, dir: string, meta: SkillDraftMeta): SkillDraft {
  return { id: name, skillName: name, skillDir: dir, skillMdPath: joinPath(dir, SKILL_FILE), ...meta };
}

/**
 * Writes a draft, replacing the files of an existing draft of that name in
 * place (its other files stay). The meta file goes first and SKILL.md last,
 * each atomically, so a failure leaves the earlier SKILL.md and its meta as
 * they were, and a new draft is not listed before its SKILL.md is whole.
 */
export async function writeSkillDraft(
  name: string,
  content: string,
  options: WriteSkillDraftOptions,
  workspace: string,
): Promise<SkillDraft> {
  const dir = await draftDirOf(name, workspace);
  const metaPath = joinPath(dir, DRAFT_META_FILE);
  const existed = await exists(dir);
  const previousMeta = existed ? await readTextOrNull(metaPath) : null;
  const now = Date.now();
  const ttl = typeof options.ttlMs === "number" && Number.isFinite(options.ttlMs) ? options.ttlMs : draftTtlFor(options.proactivity);
  const meta: SkillDraftMeta = {
    action: options.action ?? "create",
    triggerReason: options.triggerReason ?? "",
    createdAt: now,
    expiresAt: now + ttl,
  };
  if (options.parentSkill !== undefined) meta.parentSkill = options.parentSkill;
  await mkdir(dir, { recursive: true });
  try {
    await atomicWriteText(metaPath, metaText(meta));
    await atomicWriteText(joinPath(dir, SKILL_FILE), content);
  } catch (error) {
    await undoDraftWrite(dir, metaPath, existed, previousMeta);
    throw error;
  }
  return draftOf(name, dir, meta);
}

/** Puts back what a failed draft write changed; best effort. */
async function undoDraftWrite(dir: string, metaPath: string, existed: boolean, previousMeta: string | null): Promise<void> {
  try {
    if (!existed) await remove(dir, { recursive: true });
    else if (previousMeta !== null) await atomicWriteText(metaPath, previousMeta);
    else if (await exists(metaPath)) await remove(metaPath);
  } catch {
    // The SKILL.md is untouched either way; a stray meta only changes the expiry.
  }
}

/** Writes a skill the user asked for straight into the project's skill folder. */
export async function writeWorkspaceSkill(
  name: string,
  content: string,
  workspace: string,
): Promise<{ skillDir: string; skillMdPath: string }> {
  checkName(name);
  const skillDir = joinPath(await workspaceSkillsDir(workspace), name);
  const skillMdPath = joinPath(skillDir, SKILL_FILE);
  await atomicWriteText(skillMdPath, content);
  return { skillDir, skillMdPath };
}

/**
 * The meta of a listed draft. A draft without a meta file that counts gets
 * one now, so that its expiry starts at its first listing instead of moving
 * with every listing.
 */
async function listedMeta(dir: string, now: number): Promise<SkillDraftMeta> {
  const metaPath = joinPath(dir, DRAFT_META_FILE);
  const text = await readTextOrNull(metaPath);
  const meta = text === null ? null : parseDraftMeta(text);
  if (meta) return meta;
  const legacy: SkillDraftMeta = {
    action: "create",
    triggerReason: LEGACY_DRAFT_REASON,
    createdAt: now,
    expiresAt: now + DRAFT_TTL_MS.companion,
  };
  try {
    await atomicWriteText(metaPath, metaText(legacy));
  } catch {
    // Listed all the same; the next listing tries again.
  }
  return legacy;
}

/** The drafts of the workspace, newest first; [] when there are none or the folder cannot be listed. */
export async function listSkillDrafts(workspace: string): Promise<SkillDraft[]> {
  const root = await draftsRootDir(workspace);
  let entries;
  try {
    if (!(await exists(root))) return [];
    entries = await readDir(root);
  } catch {
    return [];
  }
  const now = Date.now();
  const drafts: SkillDraft[] = [];
  for (const entry of entries) {
    if (!entry.isDirectory || !isSinglePathSegment(entry.name)) continue;
    const dir = joinPath(root, entry.name);
    if (!(await exists(joinPath(dir, SKILL_FILE)).catch(() => false))) continue;
    drafts.push(draftOf(entry.name, dir, await listedMeta(dir, now)));
  }
  return drafts.sort((a, b) => b.createdAt - a.createdAt);
}

async function requireDraftDir(name: string, workspace: string): Promise<string> {
  const dir = await draftDirOf(name, workspace);
  if (!(await exists(dir))) throw new Error(`Draft "${name}" not found at ${dir}`);
  return dir;
}

/**
 * Moves the draft into the project's skill folder, where it takes effect.
 * The meta file is dropped after the move, so a failed move leaves the
 * draft exactly as it was.
 */
export async function acceptSkillDraft(name: string, workspace: string): Promise<{ targetDir: string }> {
  const dir = await requireDraftDir(name, workspace);
  const skillsDir = await workspaceSkillsDir(workspace);
  const targetDir = joinPath(skillsDir, name);
  if (await exists(targetDir)) {
    throw new Error(
      `Cannot accept "${name}": a workspace skill with the same name already exists at ${targetDir}. Resolve the conflict first.`,
    );
  }
  await mkdir(skillsDir, { recursive: true });
  await rename(dir, targetDir);
  try {
    await remove(joinPath(targetDir, DRAFT_META_FILE));
  } catch {
    // Missing already, or a hidden file left behind that nothing reads.
  }
  return { targetDir };
}

/** Trash names tried for one rejection: "{name}-{ms}", then the next milliseconds. */
const TRASH_NAME_TRIES = 1000;

/**
 * Moves the draft into the trash as "{name}-{ms}". When that entry exists
 * (a second rejection of the name within the millisecond) the next
 * millisecond is taken, so the suffix stays a time the purge can read.
 */
export async function rejectSkillDraft(name: string, workspace: string, _reason?: string): Promise<{ trashDir: string }> {
  const dir = await requireDraftDir(name, workspace);
  const trash = await draftsTrashDir(workspace);
  await mkdir(trash, { recursive: true });
  const now = Date.now();
  for (let i = 0; i < TRASH_NAME_TRIES; i++) {
    const trashDir = joinPath(trash, `${name}-${now + i}`);
    if (await exists(trashDir)) continue;
    try {
      await rename(dir, trashDir);
      return { trashDir };
    } catch (error) {
      // Taken between the look and the move: try the next name.
      if (!(await exists(trashDir))) throw error;
    }
  }
  throw new Error(`Cannot move draft "${name}" to the trash: no free name in ${trash}`);
}

/** Sends every expired draft to the trash; answers how many it tried. */
export async function sweepExpiredDrafts(workspace: string): Promise<number> {
  const now = Date.now();
  let count = 0;
  for (const draft of await listSkillDrafts(workspace)) {
    if (draft.expiresAt > now) continue;
    count++;
    try {
      await rejectSkillDraft(draft.skillName, workspace);
    } catch {
      // Already moved by an overlapping sweep or a user action.
    }
  }
  return count;
}

/** The rejection time of a trash entry "{name}-{ms}", or null when the name carries none. */
export function trashEntryTime(entryName: string): number | null {
  const dash = entryName.lastIndexOf("-");
  if (dash < 0) return null;
  const suffix = entryName.slice(dash + 1);
  if (!/^\d+$/.test(suffix)) return null;
  const ms = Number(suffix);
  return Number.isFinite(ms) ? ms : null;
}

/** Deletes trash entries at least seven days old; answers how many it deleted. */
export async function purgeDraftTrash(workspace: string): Promise<number> {
  const trash = await draftsTrashDir(workspace);
  let entries;
  try {
    if (!(await exists(trash))) return 0;
    entries = await readDir(trash);
  } catch {
    return 0;
  }
  const now = Date.now();
  let count = 0;
  for (const entry of entries) {
    if (!entry.isDirectory) continue;
    const rejectedAt = trashEntryTime(entry.name);
    if (rejectedAt === null || now - rejectedAt < DRAFT_TRASH_TTL_MS) continue;
    count++;
    try {
      await remove(joinPath(trash, entry.name), { recursive: true });
    } catch {
      // Tried again at the next purge.
    }
  }
  return count;
}
