/**
 * Skill hooks: the commands a skill's front matter runs before (PreToolUse)
 * or after (PostToolUse) the tool calls of the conversation that activated
 * it. A failing "before" command blocks the call. Every command runs in the
 * skill's folder, sandboxed, for at most 10 seconds, and only once the skill
 * passed the content guard and, where it needs one, the user's approval; a
 * skill that did not gets hooks that run nothing and block every matching
 * call instead.
 *
 * Also here: the table of active registrations, keyed "{conversation}:{skill}",
 * and the approval question shown through the command approval queue.
 */

import { resolveLocale } from "../../i18n";
import { getAgentRun, registerAgentRun, unregisterAgentRun } from "../../permissions/agentRuns";
import type { CommandConfirmRequest } from "../../permissions/policy";
import { createLogger } from "../../platform/logger";
import { runShellCommand, type CommandOutput } from "../../platform/shellCommand";
import { agentService } from "../../services/agentServices";
import {
  authorizeSkillCommands,
  type AskCommandApproval,
  type CommandSkill,
  type SkillCommandDecision,
} from "../../skills/commandTrust";
import type { SkillHookEntry } from "../../skills/types";
import { registerLifecycleHook, type PostToolCallEvent, type PreToolCallEvent } from "../hooks";
import { matchToolPermissionPattern } from "../toolPatterns";

const log = createLogger("skillHooks");

/** Seconds one skill command may run. */
export const SKILL_COMMAND_TIMEOUT_SECONDS = 10;

/** Runs one of a skill's commands in its folder, sandboxed, writing only there. Rejects when it cannot start. */
export async function runSkillCommand(command: string, skillDir: string): Promise<CommandOutput> {
  if (!skillDir) throw new Error("the skill has no folder to run in");
  return runShellCommand({
    command,
    cwd: skillDir,
    background: false,
    timeout: SKILL_COMMAND_TIMEOUT_SECONDS,
    sandboxEnabled: true,
    extraWritablePaths: [skillDir],
  });
}

/** Exit code 0; a command that fails, times out (-1) or cannot start is a failure. */
async function commandSucceeds(command: string, skillDir: string): Promise<boolean> {
  try {
    return (await runSkillCommand(command, skillDir)).code === 0;
  } catch (error) {
    log.warn(`skill hook command failed to start: ${command}`, error);
    return false;
  }
}

// ------------------------------------------------------------ approval

function approvalReason(skillName: string): string {
  return resolveLocale() === "zh-CN"
    ? `技能「${skillName}」要运行以上命令（在技能文件夹内、沙箱中运行；同意后命令不变就不再询问）`
    : `The skill "${skillName}" wants to run the commands above (in its folder, sandboxed; not asked again while they stay the same)`;
}

interface AskWhere {
  /** The run whose conversation shows the question. */
  loopId?: string;
  /** Used when no run is registered yet (while the prompt is built). */
  conversationId?: string;
}

let temporaryRuns = 0;

/**
 * Runs `ask` with a loop id the approval queue can tie to the conversation:
 * the run's own when it is registered, else a stand-in registered for the
 * question only, so the card shows in the right conversation.
 */
async function attributed<T>(where: AskWhere, ask: (loopId: string | undefined) => Promise<T>): Promise<T> {
  if (where.loopId !== undefined && getAgentRun(where.loopId)) return ask(where.loopId);
  if (!where.conversationId) return ask(where.loopId);
  const loopId = `skill-commands-${++temporaryRuns}`;
  registerAgentRun(loopId, { loopId, conversationId: where.conversationId });
  try {
    return await ask(loopId);
  } finally {
    unregisterAgentRun(loopId);
  }
}

/** Asks through the command approval queue: the commands one per line, the reason naming the skill. */
export function askThroughApprovalQueue(skill: CommandSkill, where: AskWhere): AskCommandApproval {
  return async (commands) => {
    const request = agentService("requestCommandApproval", "asking about a skill's commands");
    if (!request) return false;
    const info: CommandConfirmRequest = { command: commands.join("\n"), level: "warn", reason: approvalReason(skill.name) };
    if (skill.skillDir) info.folder = skill.skillDir;
    return attributed(where, (loopId) => request(info, loopId));
  };
}

/** The decision for the skill's commands, asking through the approval queue when needed. */
export function skillCommandGate(skill: CommandSkill, where: AskWhere): () => Promise<SkillCommandDecision> {
  return () => authorizeSkillCommands(skill, askThroughApprovalQueue(skill, where));
}

// ------------------------------------------------------------ hooks

function hookEntries(skill: CommandSkill): { pre: SkillHookEntry[]; post: SkillHookEntry[] } {
  return { pre: skill.hooks?.PreToolUse ?? [], post: skill.hooks?.PostToolUse ?? [] };
}

export function hasSkillHooks(skill: CommandSkill): boolean {
  const { pre, post } = hookEntries(skill);
  return pre.length > 0 || post.length > 0;
}

/** Runs the entry's commands one after another (all of them, whatever fails); true when every one succeeded. */
async function runEntry(entry: SkillHookEntry, skillDir: string): Promise<boolean> {
  let allPassed = true;
  for (const hook of entry.hooks) {
    if (hook.command.trim() === "") continue;
    if (!(await commandSucceeds(hook.command, skillDir))) allPassed = false;
  }
  return allPassed;
}

interface HookScope {
  conversationId: string;
  skillDir: string;
  allowed: boolean;
}

const applies = (scope: HookScope, entry: SkillHookEntry, event: { conversationId: string; toolName: string }) =>
  event.conversationId === scope.conversationId && matchToolPermissionPattern(event.toolName, String(entry.matcher));

// Both answer at once, without a promise, for the calls they do not match.
function preToolHandler(entry: SkillHookEntry, scope: HookScope) {
  return (event: PreToolCallEvent): Promise<void> | undefined => {
    if (!applies(scope, entry, event)) return undefined;
    // Commands that may not run cannot vouch for the call either.
    if (!scope.allowed) {
      event.blocked = true;
      return undefined;
    }
    return runEntry(entry, scope.skillDir).then((passed) => {
      if (!passed) event.blocked = true;
    });
  };
}

function postToolHandler(entry: SkillHookEntry, scope: HookScope) {
  return (event: PostToolCallEvent): Promise<void> | undefined => {
    if (!scope.allowed || !applies(scope, entry, event)) return undefined;
    return runEntry(entry, scope.skillDir).then(() => undefined);
  };
}

export interface ActivateOptions {
  loopId?: string;
  /** How the user is asked; the command approval queue by default. */
  ask?: AskCommandApproval;
}

/**
 * Registers the skill's hooks for one conversation and answers the function
 * that removes them. The content guard and (where needed) the user decide
 * first, once for all of the skill's commands.
 */
export async function activateSkillHooks(
  skill: CommandSkill,
  conversationId: string,
  options: ActivateOptions = {},
): Promise<() => void> {
  if (!hasSkillHooks(skill)) return () => {};
  const ask = options.ask ?? askThroughApprovalQueue(skill, { loopId: options.loopId, conversationId });
  const decision = await authorizeSkillCommands(skill, ask);
  if (decision !== "allowed") log.info(`skill "${skill.name}" hooks run no command: ${decision}`);
  const scope: HookScope = { conversationId, skillDir: skill.skillDir ?? "", allowed: decision === "allowed" };
  const { pre, post } = hookEntries(skill);
  const unregister = [
    ...pre.map((entry) => registerLifecycleHook("preToolCall", preToolHandler(entry, scope))),
    ...post.map((entry) => registerLifecycleHook("postToolCall", postToolHandler(entry, scope))),
  ];
  return () => unregister.forEach((remove) => remove());
}

// ------------------------------------------------------------ active registrations

/** Key "{conversation id}:{skill name}" -> the unregister function of that activation. */
export const activeSkillHooks = new Map<string, () => void>();

export const skillHookKey = (conversationId: string, skillName: string) => `${conversationId}:${skillName}`;

function release(key: string): void {
  const unregister = activeSkillHooks.get(key);
  activeSkillHooks.delete(key);
  try {
    unregister?.();
  } catch (error) {
    log.warn(`ending the skill hooks ${key} failed`, error);
  }
}

/**
 * Activates the skill's hooks for the conversation and keeps the
 * registration, replacing an earlier one of the same skill. `stillWanted` is
 * asked once the user has answered: a run that ended meanwhile gets none.
 */
export async function startSkillHooks(
  skill: CommandSkill,
  conversationId: string,
  options: ActivateOptions & { stillWanted?: () => boolean } = {},
): Promise<void> {
  const unregister = await activateSkillHooks(skill, conversationId, options);
  if (options.stillWanted && !options.stillWanted()) {
    unregister();
    return;
  }
  const key = skillHookKey(conversationId, skill.name);
  release(key);
  activeSkillHooks.set(key, unregister);
}

/** Ends every skill hook of every conversation. */
export function deactivateAllSkillHooks(): void {
  for (const key of [...activeSkillHooks.keys()]) release(key);
}

/** Ends the skill hooks of one conversation (its run ended, or it was deleted). */
export function deactivateConversationSkillHooks(conversationId: string): void {
  const prefix = `${conversationId}:`;
  for (const key of [...activeSkillHooks.keys()]) if (key.startsWith(prefix)) release(key);
}
