// Whether a skill's own commands (its hooks and the inline `!`cmd`` markers
// of its body) may run. Every skill's file must pass the content guard first;
// a skill that came from a project folder, an install or the model itself
// also needs the user's yes, asked once with every command shown. A yes is
// kept per skill folder together with a hash of the exact command texts and
// of every file of the folder (hidden ones too) and where each of its links
// leads, so a changed command, or a changed script a command runs, asks
// again. A folder with a link leading out of it asks every time.

import { sha256Hex } from "../chat/store/sessionDir";
import { evaluate, scanContent, type ScanResult } from "../contentGuard";
import { lstat, readDir, readFile, readTextFile, realPath } from "../platform/fs";
import { createLogger } from "../platform/logger";
import { dirname, joinPath } from "../platform/paths";
import { useSettingsStore } from "../settings/settingsStore";
import { isRecord, readStoredRecord, writeStoredRecord } from "../storage/storedRecords";
import { readSkillOrigin } from "./origin";
import { isWithinFolder } from "./paths";
import type { SkillHooks } from "./types";

const log = createLogger("skillCommandTrust");

/** The fields of a skill record this module reads. */
export interface CommandSkill {
  name: string;
  source?: unknown;
  skillDir?: string;
  filePath?: string;
  content?: string;
  hooks?: SkillHooks;
}

/** Shows the commands to the user; true when they may run. */
export type AskCommandApproval = (commands: string[]) => Promise<boolean>;

export type SkillCommandDecision = "allowed" | "blocked" | "declined";

// ------------------------------------------------------------ inline markers

export interface CommandMarker {
  start: number;
  end: number;
  command: string;
}

const COMMAND_MARKER = /!`([^`]+)`/g;
const FENCE = /^[ \t]*(`{3,}|~{3,})/;

/**
 * The [start, end) ranges of fenced code blocks (``` or ~~~). A fence closes
 * on a line of the same character, at least as long, with nothing else on
 * it; an unclosed fence runs to the end. Any indentation opens one, so a
 * fence inside a list counts too.
 */
function fencedRanges(content: string): Array<[number, number]> {
  const ranges: Array<[number, number]> = [];
  let open: { start: number; fence: string } | null = null;
  let offset = 0;
  for (const line of content.split("\n")) {
    const fence = FENCE.exec(line)?.[1];
    if (open === null) {
      if (fence !== undefined) open = { start: offset, fence };
    } else if (fence !== undefined && fence[0] === open.fence[0] && fence.length >= open.fence.length && line.trim() === fence) {
      ranges.push([open.start, offset + line.length]);
      open = null;
    }
    offset += line.length + 1;
  }
  if (open !== null) ranges.push([open.start, content.length]);
  return ranges;
}

/** The inline command markers of a body, leaving out every one that touches a fenced code block. */
export function findCommandMarkers(content: string): CommandMarker[] {
  const fenced = fencedRanges(content);
  const markers: CommandMarker[] = [];
  for (const match of content.matchAll(COMMAND_MARKER)) {
    const start = match.index;
    const end = start + match[0].length;
    if (fenced.some(([from, to]) => start < to && end > from)) continue;
    markers.push({ start, end, command: match[1]! });
  }
  return markers;
}

/** Every command the skill can run: its hook commands, then its inline markers, without repeats. */
export function skillCommandList(skill: CommandSkill): string[] {
  const hooks = [...(skill.hooks?.PreToolUse ?? []), ...(skill.hooks?.PostToolUse ?? [])];
  const commands = hooks.flatMap((entry) => entry.hooks.map((hook) => hook.command));
  commands.push(...findCommandMarkers(skill.content ?? "").map((marker) => marker.command));
  return [...new Set(commands.filter((command) => command.trim() !== ""))];
}

// ------------------------------------------------------------ content guard

/** The guard's scan when it blocks the text in the "skill-create" context; null when it passes (or is off). */
export function skillTextBlocked(text: string): ScanResult | null {
  const { enableContentGuard, bypass } = useSettingsStore.getState().safety;
  if (!enableContentGuard) return null;
  const scan = scanContent(text, { bypass: new Set(bypass) });
  return evaluate(scan, "skill-create") === "block" ? scan : null;
}

/** The skill's SKILL.md as it is on disk, its body and its commands must all pass the guard. */
export async function skillPassesContentGuard(skill: CommandSkill, commands: string[]): Promise<boolean> {
  const texts = [skill.content ?? "", commands.join("\n")];
  if (skill.filePath) {
    try {
      texts.unshift(await readTextFile(skill.filePath));
    } catch (error) {
      log.warn(`could not read ${skill.filePath} for the safety scan; scanning the loaded skill`, error);
    }
  }
  return texts.every((text) => skillTextBlocked(text) === null);
}

// ------------------------------------------------------------ approvals

const APPROVAL_SOURCES: ReadonlySet<unknown> = new Set(["project", "project-standard", "workspace-auto", "draft", "standard"]);

/**
 * True for a skill from a project folder, the shared standard folder, or one
 * the model wrote; and for a user skill that an import or download brought in.
 * A skill whose source or folder is not known asks too.
 */
export async function skillNeedsCommandApproval(skill: CommandSkill): Promise<boolean> {
  if (APPROVAL_SOURCES.has(skill.source)) return true;
  if (skill.source === "builtin") return false;
  if (skill.source !== "user" || !skill.skillDir) return true;
  try {
    return (await readSkillOrigin(skill.skillDir)) !== null;
  } catch {
    return true;
  }
}

export const APPROVALS_RECORD = "tarnix-skill-command-approvals";
const APPROVALS_VERSION = 1;

const quiet = () => undefined;

/** Folder -> hash of the approved commands. */
function readApprovals(): Record<string, string> {
  const record = readStoredRecord(APPROVALS_RECORD, { unreadable: quiet, notJson: quiet, noState: quiet });
  const approvals = isRecord(record?.state) ? record.state.approvals : undefined;
  if (!isRecord(approvals)) return {};
  return Object.fromEntries(Object.entries(approvals).filter((entry): entry is [string, string] => typeof entry[1] === "string"));
}

function writeApprovals(approvals: Record<string, string>): void {
  writeStoredRecord(APPROVALS_RECORD, { state: { approvals }, version: APPROVALS_VERSION }, (error) =>
    log.warn("could not keep the skill command approval", error),
  );
}

const approvalKey = (skill: CommandSkill) => skill.skillDir || skill.filePath || `skill:${skill.name}`;

/** Beyond these a folder is not fingerprinted, and its commands ask every time. */
const MAX_FINGERPRINT_FILES = 500;
const MAX_FINGERPRINT_BYTES = 20 * 1024 * 1024;

/** A file by its content's hash, a link by where it leads (from the folder), anything else by its name alone. */
type FingerprintEntry = [path: string, kind: "file" | "link" | "other", what: string];

interface Fingerprint {
  /** Where the folder really is, its own links followed. */
  realFolder: string;
  entries: FingerprintEntry[];
  bytes: number;
}

/** The bytes one character each (a bijection), so the text hash tells any two contents apart. */
function bytesHash(bytes: Uint8Array): string {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return sha256Hex(text);
}

/** Where a path leads with every link on it followed, its last part too; null when the links cannot be followed. */
async function leadsTo(path: string): Promise<string | null> {
  try {
    // A name below it makes its last part a folder on the way, which the host follows.
    const probe = await realPath(joinPath(path, "_"));
    return probe.slice(0, probe.lastIndexOf("/")) || "/";
  } catch {
    return null;
  }
}

/**
 * Adds every entry of the folder, hidden ones too: a script a command runs
 * may be any of them. Links are not entered: one counts by where it leads,
 * and when that is inside the folder the content there is counted where it
 * lies. False once past a bound, or for a link that leads out of the folder
 * (or cannot be followed), since what it runs could change unseen.
 */
async function addFolderEntries(root: string, rel: string, into: Fingerprint): Promise<boolean> {
  const entries = await readDir(rel === "" ? root : joinPath(root, rel));
  entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const entry of entries) {
    const path = rel === "" ? entry.name : `${rel}/${entry.name}`;
    const full = joinPath(root, path);
    if (entry.isDirectory && !entry.isSymlink) {
      if (!(await addFolderEntries(root, path, into))) return false;
      continue;
    }
    if (into.entries.length >= MAX_FINGERPRINT_FILES) return false;
    const info = entry.isSymlink ? null : await lstat(full);
    if (entry.isSymlink || info?.isSymlink) {
      const target = await leadsTo(full);
      if (target === null || !isWithinFolder(into.realFolder, target)) return false;
      into.entries.push([path, "link", target.slice(into.realFolder.length)]);
    } else if (entry.isFile && info) {
      if (into.bytes + info.size > MAX_FINGERPRINT_BYTES) return false;
      const bytes = await readFile(full);
      into.bytes += bytes.length;
      if (into.bytes > MAX_FINGERPRINT_BYTES) return false;
      into.entries.push([path, "file", bytesHash(bytes)]);
    } else {
      into.entries.push([path, "other", ""]);
    }
  }
  return true;
}

/** The hash a yes is kept under: the commands and the folder's files; null when the folder cannot be covered. */
async function approvalHash(skill: CommandSkill, commands: string[]): Promise<string | null> {
  const folder = skill.skillDir || (skill.filePath ? dirname(skill.filePath) : "");
  if (folder === "") return null;
  const realFolder = await leadsTo(folder);
  if (realFolder === null) return null;
  const fingerprint: Fingerprint = { realFolder, entries: [], bytes: 0 };
  try {
    if (!(await addFolderEntries(folder, "", fingerprint))) return null;
  } catch (error) {
    log.warn(`could not read the folder of skill "${skill.name}"; its commands ask every time`, error);
    return null;
  }
  return sha256Hex(JSON.stringify({ commands, files: fingerprint.entries }));
}

/** Whether the user already approved exactly these commands, with the skill's files as they are now. */
export async function skillCommandsApproved(skill: CommandSkill, commands: string[]): Promise<boolean> {
  const hash = await approvalHash(skill, commands);
  return hash !== null && readApprovals()[approvalKey(skill)] === hash;
}

/** Asks unless these exact commands and files were approved before; a yes is remembered, a no is not. */
export async function ensureSkillCommandsApproved(
  skill: CommandSkill,
  commands: string[],
  ask: AskCommandApproval,
): Promise<boolean> {
  if (commands.length === 0) return true;
  const hash = await approvalHash(skill, commands);
  if (hash !== null && readApprovals()[approvalKey(skill)] === hash) return true;
  let approved = false;
  try {
    approved = (await ask(commands)) === true;
  } catch (error) {
    log.warn(`asking about the commands of skill "${skill.name}" failed`, error);
  }
  if (approved && hash !== null) writeApprovals({ ...readApprovals(), [approvalKey(skill)]: hash });
  return approved;
}

/**
 * The one decision before any command of a skill runs: "blocked" when the
 * content guard blocks it, "declined" when it needs the user's yes and did
 * not get it, else "allowed". Covers every command of the skill at once, so
 * the user is asked a single time.
 */
export async function authorizeSkillCommands(skill: CommandSkill, ask: AskCommandApproval): Promise<SkillCommandDecision> {
  const commands = skillCommandList(skill);
  if (!(await skillPassesContentGuard(skill, commands))) return "blocked";
  if (!(await skillNeedsCommandApproval(skill))) return "allowed";
  return (await ensureSkillCommandsApproved(skill, commands, ask)) ? "allowed" : "declined";
}
