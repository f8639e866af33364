/**
 * skill_manage: how the assistant creates and changes skills, its procedural
 * memory. Every write lands in the project's own skill area ("workspace-auto");
 * a skill from any other source is copied there first and the copy changed.
 * New text is scanned by the content guard before anything is written, and
 * each change is backed up and recorded in the skill's history. A skill the
 * assistant proposes on its own becomes a draft for the user to accept.
 * The tool answers JSON and never throws.
 */

import { errorMessage } from "../../base/errors";
import { evaluate, scanContent, type GuardContext } from "../../contentGuard";
import { atomicWriteWithBackup } from "../../platform/atomicWrite";
import { exists, readTextFile, remove } from "../../platform/fs";
import { basename, dirname } from "../../platform/paths";
import { useSettingsStore } from "../../settings/settingsStore";
import { useDiscoveryStore } from "../../skills/discoveryStore";
import { rejectSkillDraft, writeSkillDraft, writeWorkspaceSkill } from "../../skills/drafts";
import { useSkillDraftsStore } from "../../skills/draftsStore";
import { closestMatchHint, findEditMatch, type ClosestMatch, type EditStrategy, type FileStructure } from "../../skills/editMatch";
import { parseSkillFile, serializeSkillFrontMatter, type SkillFrontMatterFields } from "../../skills/frontMatter";
import { appendSkillHistory, newTurnId, writeTombstone, type NewSkillHistoryEntry } from "../../skills/history";
import { isSinglePathSegment, unsafeNameMessage } from "../../skills/names";
import { relativeParts, resolveInsideFolder, workspaceSkillsDir } from "../../skills/paths";
import { skillLoader } from "../../skills/skillLoader";
import type { SkillDefinition } from "../../skills/types";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { TOOL_NAMES } from "../common/toolNames";
import type { ToolContext, ToolDefinition } from "../types";
import { forkFolderOf, forkSkillToWorkspace, sameFolder, skillFileName, stampForkMetadata } from "./skillFork";
import { SKILL_MANAGE_DESCRIPTION, SKILL_MANAGE_SCHEMA } from "./skillManageSchema";

export { forkSkillToWorkspace, stampForkMetadata } from "./skillFork";

// ------------------------------------------------------------------ answers

export interface ScanReport {
  verdict: string;
  findings: Array<{ pattern_id: string; severity: string; category: string; line: number; match: string; description: string }>;
}

export type SkillNoticeCard =
  | {
      type: "skill-proposal";
      id: string;
      skillProposal: {
        skillName: string;
        description: string;
        triggerReason: string;
        draftPath: string;
        fullContent: string;
        workspacePath: string;
      };
    }
  | {
      type: "skill-deleted";
      id: string;
      skillDeleted: { skillName: string; skillDir: string; source: string; rescuable: boolean; workspacePath: string };
    };

export interface SkillManageResult {
  success: boolean;
  status?: "applied" | "pending-user-approval";
  message?: string;
  error?: string;
  path?: string;
  strategy?: EditStrategy;
  match_count?: number;
  scan?: ScanReport;
  file_structure?: FileStructure;
  closest_match?: ClosestMatch;
  notice_card?: SkillNoticeCard;
}

/** A check that failed: carries the answer up to the dispatcher. */
class Refusal extends Error {
  constructor(readonly result: SkillManageResult) {
    super(result.error);
  }
}

function refuse(error: string, extra: Partial<SkillManageResult> = {}): never {
  throw new Refusal({ success: false, error, ...extra });
}

function applied(message: string, path: string, extra: Partial<SkillManageResult> = {}): SkillManageResult {
  return { success: true, status: "applied", message, path, ...extra };
}

// ------------------------------------------------------------------ inputs

type Input = Record<string, unknown>;

const MAX_NAME = 64;
const MAX_DESCRIPTION = 1024;
const MAX_TEXT = 100_000;
const NAME_RULE = /^[a-z0-9][a-z0-9._-]*$/;
const SUPPORT_FOLDERS = ["references", "templates", "scripts", "assets"];
const DRAFTS_FOLDER = "drafts";
const FRONT_MATTER_BLOCK = /^---[ \t]*\r?\n(?:[^\n]*\n)*?---[ \t]*\r?\n/;

const NO_WORKSPACE =
  'skill_manage needs an active workspace. Call `request_workspace` first to let the user pick a project directory (e.g. folder_hint="下载" / "桌面" if the user mentioned one), then retry this skill_manage call. Do NOT ask the user in plain text — the request_workspace tool shows a native folder picker.';
const OUTSIDE = "file_path must stay inside the skill folder";
const BLOCKED = "Content blocked by safety scanner. Rewrite without the matched patterns and retry.";
const USER_SCOPE_SHORT = "scope='user' writes are not yet supported in this MVP (Module I pending).";
const USER_SCOPE_PATCH =
  "scope='user' writes are not yet supported in this MVP — they require the user-confirmation UX (Module I). Use scope='workspace-auto' (default) so the change is local to this project.";
const USER_SCOPE_EDIT =
  "scope='user' writes are not yet supported in this MVP — they require the user-confirmation UX (Module I). Use scope='workspace-auto' (default).";

const text = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

/** true, 1, and the texts "true", "1" and "yes" in any case. */
export function booleanInput(value: unknown): boolean {
  if (value === true || value === 1) return true;
  return typeof value === "string" && ["true", "1", "yes"].includes(value.trim().toLowerCase());
}

function refuseUserScope(input: Input, message: string): void {
  if (input.scope === "user") refuse(message);
}

export function validateSkillName(name: string): string | null {
  if (name === "") return "name is required";
  if (name.length > MAX_NAME) return `name exceeds ${MAX_NAME} characters`;
  if (!NAME_RULE.test(name)) {
    return `invalid name "${name}". Use lowercase a-z, digits, dots, hyphens, underscores. Must start with a letter or digit.`;
  }
  return isSinglePathSegment(name) ? null : unsafeNameMessage(name);
}

function checkedName(input: Input): string {
  const name = text(input.name) ?? "";
  const error = validateSkillName(name);
  if (error !== null) refuse(error);
  // The project's skill folder of that name would be the drafts root.
  if (name === DRAFTS_FOLDER) refuse(`"${DRAFTS_FOLDER}" is reserved for skill drafts. Pick a different name.`);
  return name;
}

export function validateSupportingPath(filePath: string): string | null {
  if (filePath === "") return "file_path is required";
  if (filePath.includes("..")) return 'file_path must not contain ".." (path traversal rejected)';
  const parts = filePath.split("/").filter((part) => part !== "");
  if (parts.length < 2) {
    return `file_path must be under a subdir (references/ | templates/ | scripts/ | assets/). Got: "${filePath}"`;
  }
  if (!SUPPORT_FOLDERS.includes(parts[0]!)) {
    return `file_path must be under one of: ${SUPPORT_FOLDERS.join(", ")}. Got: "${parts[0]}"`;
  }
  return null;
}

/** The supporting file's path as given and relative to the skill folder; refused when it is not acceptable. */
function checkedSupportingPath(filePath: string): { shown: string; rel: string } {
  const error = validateSupportingPath(filePath);
  if (error !== null) refuse(error);
  const parts = relativeParts(filePath);
  if (parts === null) refuse(OUTSIDE);
  return { shown: filePath, rel: parts.join("/") };
}

function requireSkillWorkspace(context: ToolContext): string {
  if (typeof context.workspacePath === "string" && context.workspacePath !== "") return context.workspacePath;
  const current = useWorkspaceStore.getState().currentPath;
  if (typeof current === "string" && current !== "") return current;
  throw new Error(NO_WORKSPACE);
}

// ------------------------------------------------------------------ shared steps

/** The registry as discovered for this workspace (the last discovery may have been for another). */
async function registryFor(workspace: string): Promise<void> {
  if (skillLoader.getCurrentWorkspace() !== workspace) await skillLoader.discoverSkills(workspace);
}

async function findSkill(name: string, workspace: string, notFound: string): Promise<SkillDefinition> {
  await registryFor(workspace);
  return skillLoader.getSkill(name) ?? refuse(notFound);
}

function scanReport(scan: ReturnType<typeof scanContent>): ScanReport {
  return {
    verdict: scan.verdict,
    findings: scan.findings.map((f) => ({
      pattern_id: f.patternId,
      severity: f.severity,
      category: f.category,
      line: f.line,
      match: f.match,
      description: f.description,
    })),
  };
}

/** Refuses a text the content guard blocks (when the guard is on). */
function guard(content: string, context: GuardContext): void {
  const { enableContentGuard, bypass } = useSettingsStore.getState().safety;
  if (!enableContentGuard) return;
  const scan = scanContent(content, { bypass: new Set(bypass) });
  if (evaluate(scan, context) === "block") refuse(BLOCKED, { scan: scanReport(scan) });
}

/** Runs a follow-up whose failure must not fail the action. */
async function quietly(step: () => unknown): Promise<void> {
  try {
    await step();
  } catch {
    // The change itself stands.
  }
}

/**
 * Where a change lands. A workspace-auto or draft skill is changed in its own
 * folder; any other is changed in the project's copy, which is made only when
 * the change is about to be written, so a refused change copies nothing.
 */
interface Target {
  skill: SkillDefinition;
  workspace: string;
  dir: string;
  /** Where the current files are read from: the skill's own folder until the copy exists. */
  readDir: string;
  forkPending: boolean;
}

async function targetOf(skill: SkillDefinition, workspace: string): Promise<Target> {
  const base = { skill, workspace, forkPending: false };
  if (skill.source === "workspace-auto" || skill.source === "draft") {
    return { ...base, dir: skill.skillDir, readDir: skill.skillDir };
  }
  const dir = await forkFolderOf(skill, workspace);
  if (sameFolder(dir, skill.skillDir) || (await exists(dir))) return { ...base, dir, readDir: dir };
  return { ...base, dir, readDir: skill.skillDir, forkPending: true };
}

interface FileRef {
  /** As the answers name it. */
  shown: string;
  /** Relative to the skill folder. */
  rel: string;
  isSkillFile: boolean;
}

function fileRefOf(target: Target, filePath: string | undefined): FileRef {
  if (filePath === undefined || filePath === "") {
    const rel = skillFileName(target.skill);
    return { shown: rel, rel, isSkillFile: true };
  }
  return { ...checkedSupportingPath(filePath), isSkillFile: false };
}

async function currentPath(target: Target, file: FileRef): Promise<string> {
  return (await resolveInsideFolder(target.readDir, file.rel)) ?? refuse(OUTSIDE);
}

/** The file's text as the change sees it: a copy still to be made is read from the original. */
async function readCurrent(target: Target, file: FileRef, path: string): Promise<string> {
  const content = await readTextFile(path);
  if (!target.forkPending || !file.isSkillFile) return content;
  return stampForkMetadata(content, target.skill, Date.now());
}

/** Makes a pending copy and answers the file's path in the target folder. */
async function commitPath(target: Target, file: FileRef): Promise<string> {
  if (target.forkPending) {
    await forkSkillToWorkspace(target.skill, target.workspace);
    target.forkPending = false;
    target.readDir = target.dir;
  }
  return (await resolveInsideFolder(target.dir, file.rel)) ?? refuse(OUTSIDE);
}

/** Scans, then writes with a backup beside the earlier file; answers the backup (null for a new file). */
async function guardedWrite(target: Target, file: FileRef, content: string): Promise<{ path: string; backupPath: string | null }> {
  guard(content, "skill-patch");
  const path = await commitPath(target, file);
  try {
    const { backupPath } = await atomicWriteWithBackup(path, content);
    return { path, backupPath };
  } catch (error) {
    return refuse(`write failed: ${errorMessage(error)}`);
  }
}

/** Rediscovery and the history entry after a change; neither may fail it. */
async function afterChange(target: Target, entry: Omit<NewSkillHistoryEntry, "turnId">): Promise<void> {
  await quietly(() => skillLoader.discoverSkills(target.workspace));
  await quietly(() => appendSkillHistory(target.dir, { turnId: newTurnId(), ...entry }));
}

/** A SKILL.md keeps its skill's name: another name could shadow a skill of another source. */
function refuseRename(name: string, fileText: string): void {
  const written = parseSkillFile(fileText, "SKILL.md")?.name ?? "";
  if (written !== name) refuse(`SKILL.md name must stay "${name}" (got "${written}"). Rename by creating a new skill.`);
}

const replacements = (n: number) => `${n} ${n > 1 ? "replacements" : "replacement"}`;

// ------------------------------------------------------------------ create

type FieldKeys = [field: keyof SkillDefinition, ...keys: string[]];

// Each field is read from its SKILL.md key, else from its own name; nothing is defaulted.
const FIELD_KEYS: FieldKeys[] = [
  ["description", "description"],
  ["trigger", "trigger"],
  ["doNotTrigger", "do-not-trigger"],
  ["userInvocable", "user-invocable"],
  ["disableAutoInvoke", "disable-auto-invoke"],
  ["argumentHint", "argument-hint"],
  ["allowedTools", "allowed-tools"],
  ["blockedTools", "blocked-tools"],
  ["requiredTools", "required-tools"],
  ["model", "model"],
  ["maxTurns", "max-turns"],
  ["context", "context"],
  ["tags", "tags"],
  ["chain", "chain"],
  ["agent", "agent"],
  ["preloadSkills", "skills", "preload-skills"],
  ["hooks", "hooks"],
  ["license", "license"],
  ["compatibility", "compatibility"],
  ["metadata", "metadata"],
];

function frontMatterInput(value: unknown): Record<string, unknown> {
  let parsed = value;
  if (typeof value === "string") {
    try {
      parsed = JSON.parse(value);
    } catch {
      return {};
    }
  }
  return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
}

const isBlank = (value: unknown) => value === undefined || value === null || value === "";

function definitionFrom(name: string, input: Input): Record<string, unknown> {
  const frontMatter = frontMatterInput(input.frontmatter);
  const definition: Record<string, unknown> = { name };
  for (const [field, ...keys] of FIELD_KEYS) {
    const key = [...keys, field].find((k) => frontMatter[k] !== undefined);
    if (key !== undefined) definition[field] = frontMatter[key];
  }
  for (const field of ["description", "trigger"]) {
    if (isBlank(definition[field]) && typeof input[field] === "string") definition[field] = input[field];
  }
  return definition;
}

function validateSkillFrontMatter(definition: Record<string, unknown>, body: string): void {
  const description = definition.description;
  if (typeof description !== "string" || description.trim() === "") refuse("frontmatter.description is required");
  if (description.length > MAX_DESCRIPTION) refuse(`frontmatter.description exceeds ${MAX_DESCRIPTION} characters`);
  if (body.length > MAX_TEXT) refuse(`content exceeds ${MAX_TEXT} chars`);
}

async function proposeDraft(
  name: string,
  fileText: string,
  definition: Record<string, unknown>,
  input: Input,
  workspace: string,
): Promise<SkillManageResult> {
  const triggerReason = text(input.trigger_reason) ?? "";
  const proactivity = useSettingsStore.getState().soul?.proactivity ?? "companion";
  let draftPath: string;
  try {
    draftPath = (await writeSkillDraft(name, fileText, { action: "create", proactivity, triggerReason }, workspace)).skillMdPath;
  } catch (error) {
    return refuse(`write failed: ${errorMessage(error)}`);
  }
  await quietly(() => skillLoader.discoverSkills(workspace));
  await quietly(() => useSkillDraftsStore.getState().refresh(workspace));
  const notice_card: SkillNoticeCard = {
    type: "skill-proposal",
    id: name,
    skillProposal: {
      skillName: name,
      description: definition.description as string,
      triggerReason,
      draftPath,
      fullContent: fileText,
      workspacePath: workspace,
    },
  };
  return {
    success: true,
    status: "pending-user-approval",
    message: `草稿 "${name}" 已提议。用户可在聊天里直接采纳或拒绝；也可到「工具箱 → 技能」的草稿面板处理。路径：${draftPath}。`,
    path: draftPath,
    notice_card,
  };
}

async function createDirectly(name: string, fileText: string, replacesDraft: boolean, workspace: string): Promise<SkillManageResult> {
  const skillDir = await forkFolderOf({ name }, workspace);
  if (!replacesDraft && (await exists(skillDir))) {
    // A folder the registry does not know under this name (unreadable, or named otherwise inside).
    refuse(`a skill folder "${name}" already exists at ${skillDir}. Pick a different name.`);
  }
  let skillMdPath: string;
  try {
    skillMdPath = (await writeWorkspaceSkill(name, fileText, workspace)).skillMdPath;
  } catch (error) {
    return refuse(`write failed: ${errorMessage(error)}`);
  }
  // Only now that the new skill is in place does the draft it replaces go to the trash.
  if (replacesDraft) await quietly(() => rejectSkillDraft(name, workspace));
  await quietly(() => useDiscoveryStore.getState().refresh(workspace));
  await quietly(() => useSkillDraftsStore.getState().refresh(workspace));
  return applied(`技能 "${name}" 已创建，立即生效。路径：${skillMdPath}`, skillMdPath);
}

async function createAction(input: Input, context: ToolContext): Promise<SkillManageResult> {
  const name = checkedName(input);
  const body = text(input.content);
  if (body === undefined || body === "") refuse("create requires content (the SKILL.md body)");
  refuseUserScope(input, USER_SCOPE_SHORT);
  const definition = definitionFrom(name, input);
  validateSkillFrontMatter(definition, body);
  const workspace = requireSkillWorkspace(context);
  await registryFor(workspace);
  const existing = skillLoader.getSkill(name);
  if (existing && existing.source !== "draft") {
    refuse(`skill "${name}" already exists (source=${existing.source ?? "unknown"}). Use patch or edit to modify, or pick a different name.`);
  }
  const fileText = serializeSkillFrontMatter(definition as SkillFrontMatterFields, body);
  guard(fileText, "skill-create");
  if (booleanInput(input.agent_proposed)) return proposeDraft(name, fileText, definition, input, workspace);
  return createDirectly(name, fileText, existing?.source === "draft", workspace);
}

// ------------------------------------------------------------------ patch, edit, write_file, remove_file

async function patchAction(input: Input, context: ToolContext): Promise<SkillManageResult> {
  const name = checkedName(input);
  const oldString = text(input.old_string) ?? refuse("old_string is required");
  const newString = text(input.new_string) ?? refuse("new_string is required");
  if (oldString.length > MAX_TEXT) refuse(`old_string exceeds ${MAX_TEXT} chars`);
  if (newString.length > MAX_TEXT) refuse(`new_string exceeds ${MAX_TEXT} chars`);
  const replaceAll = booleanInput(input.replace_all);
  refuseUserScope(input, USER_SCOPE_PATCH);
  const workspace = requireSkillWorkspace(context);
  const target = await targetOf(await findSkill(name, workspace, `skill "${name}" not found`), workspace);
  const file = fileRefOf(target, text(input.file_path));
  const path = await currentPath(target, file);
  if (!(await exists(path))) refuse(`target file not found: ${file.shown}`);
  const content = await readCurrent(target, file, path);
  const match = findEditMatch(content, oldString, newString, replaceAll, MAX_TEXT);
  if (match.error !== null) refuse(match.error, closestMatchHint(content, oldString));
  if (file.isSkillFile && !FRONT_MATTER_BLOCK.test(match.newContent)) {
    refuse("Patch would break the SKILL.md frontmatter. Preserve the `---` delimiters and required fields.");
  }
  if (file.isSkillFile) refuseRename(name, match.newContent);
  const written = await guardedWrite(target, file, match.newContent);
  const count = replacements(match.matchCount);
  await afterChange(target, {
    op: "patch",
    files: [{ relPath: file.rel, snapshotPath: written.backupPath, action: "modified" }],
    summary: `${count} via ${match.strategy}`,
  });
  return applied(`Patched ${file.shown} in "${name}" (${count} via ${match.strategy} strategy).`, written.path, {
    strategy: match.strategy!,
    match_count: match.matchCount,
  });
}

async function editAction(input: Input, context: ToolContext): Promise<SkillManageResult> {
  const name = checkedName(input);
  const content = text(input.content) ?? refuse("content is required");
  if (content.length > MAX_TEXT) refuse(`content exceeds ${MAX_TEXT} chars`);
  refuseUserScope(input, USER_SCOPE_EDIT);
  const workspace = requireSkillWorkspace(context);
  const skill = await findSkill(
    name,
    workspace,
    `skill "${name}" not found — edit requires the skill to exist first. Use create for a new skill.`,
  );
  const target = await targetOf(skill, workspace);
  const file = fileRefOf(target, text(input.file_path));
  await currentPath(target, file);
  if (file.isSkillFile && !FRONT_MATTER_BLOCK.test(content)) {
    refuse("Edit would break SKILL.md frontmatter. Preserve the `---` delimiters and required fields (name, description).");
  }
  if (file.isSkillFile) refuseRename(name, content);
  const written = await guardedWrite(target, file, content);
  await afterChange(target, {
    op: "edit",
    files: [{ relPath: file.rel, snapshotPath: written.backupPath, action: written.backupPath ? "modified" : "created" }],
  });
  return applied(`Edited ${file.shown} in "${name}".`, written.path);
}

async function writeFileAction(input: Input, context: ToolContext): Promise<SkillManageResult> {
  const name = checkedName(input);
  const supporting = checkedSupportingPath(text(input.file_path) ?? "");
  const content = text(input.file_content) ?? refuse("file_content is required");
  if (content.length > MAX_TEXT) refuse(`file_content exceeds ${MAX_TEXT} chars`);
  refuseUserScope(input, USER_SCOPE_SHORT);
  const workspace = requireSkillWorkspace(context);
  const skill = await findSkill(
    name,
    workspace,
    `skill "${name}" not found — write_file requires the skill to exist first. Use create to start a new skill.`,
  );
  const target = await targetOf(skill, workspace);
  const file: FileRef = { ...supporting, isSkillFile: false };
  await currentPath(target, file);
  const written = await guardedWrite(target, file, content);
  await afterChange(target, {
    op: "write_file",
    files: [{ relPath: file.rel, snapshotPath: written.backupPath, action: written.backupPath ? "modified" : "created" }],
  });
  return applied(`Wrote ${file.shown} to "${name}".`, written.path);
}

async function removeFileAction(input: Input, context: ToolContext): Promise<SkillManageResult> {
  const name = checkedName(input);
  const file: FileRef = { ...checkedSupportingPath(text(input.file_path) ?? ""), isSkillFile: false };
  refuseUserScope(input, USER_SCOPE_SHORT);
  const workspace = requireSkillWorkspace(context);
  const target = await targetOf(await findSkill(name, workspace, `skill "${name}" not found`), workspace);
  if (!(await exists(await currentPath(target, file)))) refuse(`file not found: ${file.shown}`);
  const path = await commitPath(target, file);
  const removedAt = Date.now();
  const tombstone = await writeTombstone(target.dir, file.rel, removedAt).catch(() => null);
  try {
    await remove(path);
  } catch (error) {
    refuse(`remove failed: ${errorMessage(error)}`);
  }
  await afterChange(target, {
    op: "remove_file",
    ts: removedAt,
    files: [{ relPath: file.rel, snapshotPath: tombstone ?? null, action: "removed" }],
  });
  return applied(`Removed ${file.shown} from "${name}".`, path);
}

// ------------------------------------------------------------------ delete

async function deleteFolder(skill: SkillDefinition, workspace: string): Promise<string> {
  if (skill.source === "draft") return (await rejectSkillDraft(skill.name, workspace)).trashDir;
  const area = await workspaceSkillsDir(workspace);
  // Only a skill folder directly in the project's skill area, never the area or the drafts root.
  if (!sameFolder(dirname(skill.skillDir), area) || basename(skill.skillDir) === DRAFTS_FOLDER) {
    throw new Error(`${skill.skillDir} is not a skill folder of ${area}`);
  }
  await remove(skill.skillDir, { recursive: true });
  return skill.skillDir;
}

async function deleteAction(input: Input, context: ToolContext): Promise<SkillManageResult> {
  const name = checkedName(input);
  const workspace = requireSkillWorkspace(context);
  const skill = await findSkill(name, workspace, `skill "${name}" not found`);
  const source = skill.source ?? "unknown";
  if (source !== "workspace-auto" && source !== "draft") {
    refuse(
      `delete only supports workspace-auto and draft sources; "${name}" is source=${source}. Users manage those scopes directly (via filesystem or git).`,
    );
  }
  let folder: string;
  try {
    folder = await deleteFolder(skill, workspace);
  } catch (error) {
    return refuse(`delete failed: ${errorMessage(error)}`);
  }
  const rescuable = source === "draft";
  await quietly(() => skillLoader.discoverSkills(workspace));
  if (rescuable) await quietly(() => useSkillDraftsStore.getState().refresh(workspace));
  const message = rescuable ? `Moved skill "${name}" to trash (7-day recovery).` : `Deleted skill "${name}" permanently.`;
  return applied(message, folder, {
    notice_card: {
      type: "skill-deleted",
      id: `${name}@${Date.now()}`,
      skillDeleted: { skillName: name, skillDir: folder, source, rescuable, workspacePath: workspace },
    },
  });
}

// ------------------------------------------------------------------ the tool

const ACTIONS: Record<string, (input: Input, context: ToolContext) => Promise<SkillManageResult>> = {
  create: createAction,
  patch: patchAction,
  write_file: writeFileAction,
  edit: editAction,
  delete: deleteAction,
  remove_file: removeFileAction,
};

async function runAction(input: Input, context: ToolContext): Promise<SkillManageResult> {
  const action = text(input.action) ?? "";
  const run = Object.hasOwn(ACTIONS, action) ? ACTIONS[action] : undefined;
  if (!run) {
    return {
      success: false,
      error: `unknown action "${action}". Supported: create, patch, write_file, edit, delete, remove_file.`,
    };
  }
  try {
    return await run(input, context);
  } catch (error) {
    if (error instanceof Refusal) return error.result;
    return { success: false, error: `skill_manage failed: ${errorMessage(error)}` };
  }
}

export const skillManageTool: ToolDefinition = {
  name: TOOL_NAMES.SKILL_MANAGE,
  description: SKILL_MANAGE_DESCRIPTION,
  inputSchema: SKILL_MANAGE_SCHEMA,
  isConcurrencySafe: false,
  async execute(input, context) {
    return JSON.stringify(await runAction(input, context), null, 2);
  },
};
