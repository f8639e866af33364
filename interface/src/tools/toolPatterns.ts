/**
 * The tool-pattern language of skills: the entries of a skill's
 * `allowed-tools` and blocked-tools lists and the matchers of skill hooks.
 * A pattern is a tool-name pattern ("read_file", "mcp__github__*", "*"),
 * optionally followed by an input constraint in round brackets
 * ("run_command(git *)", "http_fetch(domain:example.org)"). Everything here
 * is pure and never throws.
 */

import { TOOL_NAMES } from "./common/toolNames";

export interface ParsedToolPattern {
  toolName: string;
  constraint?: string;
  /** The tool-name part contains "*". */
  isWildcard: boolean;
}

/** Whether a tool input passes the constraint of an allowed-tools entry. */
export type ToolInputValidator = (input: Record<string, unknown>) => boolean;

export interface AllowedToolValidators {
  /** Keyed by the tool-name part of the pattern, wildcards included. */
  inputValidators: Record<string, ToolInputValidator>;
}

const PATTERN_WITH_CONSTRAINT = /^([^(]+)\((.+)\)$/;

export function parseToolPattern(pattern: string): ParsedToolPattern {
  const text = typeof pattern === "string" ? pattern.trim() : "";
  const match = PATTERN_WITH_CONSTRAINT.exec(text);
  if (match) {
    const toolName = (match[1] ?? "").trim();
    return { toolName, constraint: (match[2] ?? "").trim(), isWildcard: toolName.includes("*") };
  }
  return { toolName: text, isWildcard: text.includes("*") };
}

/**
 * Whole-value glob match where "*" is any run of characters (also empty) and
 * every other character stands for itself. Greedy two-pointer walk with
 * backtracking only to the last "*": O(value × pattern), so a crafted
 * pattern cannot stall the caller the way a backtracking regex can.
 */
function globMatches(value: string, pattern: string): boolean {
  let v = 0;
  let p = 0;
  let starAt = -1;
  let resumeAt = 0;
  while (v < value.length) {
    if (p < pattern.length && pattern[p] === "*") {
      starAt = p++;
      resumeAt = v;
    } else if (p < pattern.length && pattern[p] === value[v]) {
      p++;
      v++;
    } else if (starAt >= 0) {
      p = starAt + 1;
      v = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.length && pattern[p] === "*") p++;
  return p === pattern.length;
}

/**
 * "*" alone matches everything; a pattern without "*" only the identical
 * value (case-sensitive); otherwise "*" is any run of characters, every other
 * character is literal and the pattern must cover the whole value.
 */
export function matchToolPermissionPattern(value: string, pattern: string): boolean {
  if (typeof value !== "string" || typeof pattern !== "string") return false;
  if (pattern === "*") return true;
  if (!pattern.includes("*")) return value === pattern;
  return globMatches(value, pattern);
}

/** Matches the tool name against the pattern's tool-name part; any constraint is ignored. */
export function matchToolPattern(toolName: string, pattern: string): boolean {
  return matchToolPermissionPattern(toolName, parseToolPattern(pattern).toolName);
}

/** The input key each of these tools is constrained on. */
const CONSTRAINED_INPUT_KEY: Record<string, string> = {
  [TOOL_NAMES.RUN_COMMAND]: "command",
  [TOOL_NAMES.READ_FILE]: "path",
  [TOOL_NAMES.WRITE_FILE]: "path",
  [TOOL_NAMES.EDIT_FILE]: "path",
  [TOOL_NAMES.LIST_DIRECTORY]: "path",
  [TOOL_NAMES.DELEGATE_TO_AGENT]: "agent_name",
  [TOOL_NAMES.USE_SKILL]: "skill_name",
};

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function constrainedValue(toolName: string, input: Record<string, unknown>): string | undefined {
  const key = Object.hasOwn(CONSTRAINED_INPUT_KEY, toolName) ? CONSTRAINED_INPUT_KEY[toolName] : undefined;
  if (key !== undefined) {
    const value = input[key];
    return typeof value === "string" ? value : undefined;
  }
  for (const value of Object.values(input)) if (typeof value === "string") return value;
  return undefined;
}

const DOMAIN_PREFIX = "domain:";

function matchesDomain(value: string, host: string): boolean {
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return value.includes(host);
  }
  const hostname = url.hostname.toLowerCase();
  const wanted = host.toLowerCase();
  return hostname === wanted || hostname.endsWith(`.${wanted}`);
}

/**
 * Whether one tool input satisfies a constraint. The examined value is the
 * command of `run_command`, the path of the file tools, the agent of
 * `delegate_to_agent`, the skill of `use_skill`, and for any other tool its
 * first text-valued input; without such a value the input is refused.
 * "domain:HOST" accepts URLs on HOST or its subdomains (and non-URL texts
 * that mention HOST); any other constraint is a permission pattern over the value.
 */
export function checkToolConstraint(toolName: string, constraint: string, input: Record<string, unknown>): boolean {
  if (typeof constraint !== "string" || !isPlainObject(input)) return false;
  const value = constrainedValue(typeof toolName === "string" ? toolName : "", input);
  if (value === undefined) return false;
  if (constraint.startsWith(DOMAIN_PREFIX)) {
    const host = constraint.slice(DOMAIN_PREFIX.length).trim();
    // An empty host would let every value through.
    if (host === "") return false;
    return matchesDomain(value, host);
  }
  return matchToolPermissionPattern(value, constraint);
}

/**
 * One validator per constrained pattern, keyed by its tool-name part; a
 * later pattern for the same tool name replaces an earlier one. Patterns
 * without a constraint add nothing.
 */
export function buildAllowedToolValidators(patterns: readonly string[]): AllowedToolValidators {
  const inputValidators: Record<string, ToolInputValidator> = Object.create(null) as Record<string, ToolInputValidator>;
  if (!Array.isArray(patterns)) return { inputValidators };
  for (const pattern of patterns) {
    if (typeof pattern !== "string") continue;
    const { toolName, constraint } = parseToolPattern(pattern);
    if (constraint === undefined) continue;
    inputValidators[toolName] = (input) => checkToolConstraint(toolName, constraint, input);
  }
  return { inputValidators };
}
