/**
 * Risk of a shell command the assistant is about to run, and whether it only
 * reads. Pure functions of the command text and the platform; nothing here
 * touches the file system.
 *
 * A command line may hold several commands: segments separated by ";", "&&",
 * "||", "|", "&" or a newline, and the bodies of $(...), backquotes,
 * <(...), >(...) and subshells. The whole line is judged first; then every
 * segment on its own, so that a harmless first command never vouches for
 * the ones after it. The worst level found is the command's level.
 */

import { isWindows } from "../platform";
import { scanShell, type ShellScan } from "./shellSyntax";
import {
  COMMAND_RISK_RULES,
  INJECTION_RULES,
  READ_ONLY_PATTERNS,
  SAFE_COMMAND_PREFIXES,
  WINDOWS_COMMAND_RISK_RULES,
  WINDOWS_INJECTION_RULES,
  WINDOWS_READ_ONLY_PATTERNS,
  WINDOWS_SAFE_COMMAND_PREFIXES,
  WRITE_INDICATOR_PATTERNS,
  type CommandRule,
  type CommandRiskRules,
} from "./tables";

export * from "./tables";
export { riskReasonText } from "./reasonTexts";

export type CommandRiskLevel = "safe" | "warn" | "danger" | "block";

export interface CommandRisk {
  level: CommandRiskLevel;
  /** Why the command was rated so; empty for "safe". */
  reason: string;
  /** Source of the block, danger or warn pattern that matched. */
  matchedPattern?: string;
  /** Only for "safe": the command only reads. */
  readOnly: boolean;
}

export interface CommandInjection {
  injected: boolean;
  /** Empty when not injected. */
  reason: string;
}

interface Verdict {
  level: CommandRiskLevel;
  reason: string;
  matchedPattern?: string;
}

const RANK: Record<CommandRiskLevel, number> = { safe: 0, warn: 1, danger: 2, block: 3 };
const RISK_LEVELS = ["block", "danger", "warn"] as const;

interface PlatformTables {
  readOnly: readonly RegExp[];
  safePrefixes: readonly RegExp[];
  injection: readonly CommandRule[];
  risk: CommandRiskRules;
}

const POSIX_TABLES: PlatformTables = {
  readOnly: READ_ONLY_PATTERNS,
  safePrefixes: SAFE_COMMAND_PREFIXES,
  injection: INJECTION_RULES,
  risk: COMMAND_RISK_RULES,
};

const WINDOWS_TABLES: PlatformTables = {
  readOnly: [...READ_ONLY_PATTERNS, ...WINDOWS_READ_ONLY_PATTERNS],
  safePrefixes: [...SAFE_COMMAND_PREFIXES, ...WINDOWS_SAFE_COMMAND_PREFIXES],
  injection: [...INJECTION_RULES, ...WINDOWS_INJECTION_RULES],
  risk: {
    block: [...COMMAND_RISK_RULES.block, ...WINDOWS_COMMAND_RISK_RULES.block],
    danger: [...COMMAND_RISK_RULES.danger, ...WINDOWS_COMMAND_RISK_RULES.danger],
    warn: [...COMMAND_RISK_RULES.warn, ...WINDOWS_COMMAND_RISK_RULES.warn],
  },
};

const tables = (): PlatformTables => (isWindows() ? WINDOWS_TABLES : POSIX_TABLES);

/** Anything that is not text is treated as an empty command. */
const asText = (value: unknown): string => (typeof value === "string" ? value : "");

const matchesAny = (patterns: readonly RegExp[], text: string): boolean =>
  patterns.some((pattern) => pattern.test(text));

/** Drops a backslash directly before an ASCII letter, collapses white space, trims. */
export function normalizeCommand(command: string): string {
  return asText(command)
    .replace(/\\(?=[A-Za-z])/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

/**
 * Splits at "&&", "||", ";", "|", a newline or a single "&" (not the "&" of
 * the redirections ">&", "<&" and "&>"), trims the pieces and drops the
 * empty ones. Quotes are not looked at.
 */
export function splitCommandSegments(command: string): string[] {
  return asText(command)
    .split(/&&|\|\||;|\||\n|(?<![<>&])&(?![>&])/)
    .map((segment) => segment.trim())
    .filter((segment) => segment !== "");
}

export function detectCommandInjection(command: string): CommandInjection {
  const text = asText(command);
  return findInjection(text, scanShell(text), tables());
}

/** Stricter than a "safe" level: true only for commands that cannot change anything. */
export function isReadOnlyCommand(command: string): boolean {
  const trimmed = asText(command).trim();
  return readsOnly(trimmed, scanShell(trimmed), tables());
}

// Some of the risk patterns take time that grows with the square of the
// input; past this length a command is not analysed but always confirmed.
export const MAX_CLASSIFIED_LENGTH = 16384;

export function classifyCommand(command: string): CommandRisk {
  const trimmed = asText(command).trim();
  if (trimmed.length > MAX_CLASSIFIED_LENGTH) {
    return {
      level: "danger",
      reason: `命令过长（超过 ${MAX_CLASSIFIED_LENGTH} 个字符），无法完整分析`,
      readOnly: false,
    };
  }
  const platform = tables();
  const scan = scanShell(trimmed);

  let worst: Verdict = { level: "safe", reason: "" };
  const consider = (verdict: Verdict | null): void => {
    if (verdict && RANK[verdict.level] > RANK[worst.level]) worst = verdict;
  };
  const judged = new Set<string>();
  const judge = (text: string): void => {
    if (worst.level === "block" || judged.has(text)) return;
    judged.add(text);
    consider(matchRiskRules(text, platform));
  };

  // The line as a whole: an injected second command, else the risk lists
  // unless the line begins with a trusted command.
  const injection = findInjection(trimmed, scan, platform);
  if (injection.injected) consider({ level: "danger", reason: injection.reason });
  else if (!matchesAny(platform.safePrefixes, trimmed)) judge(trimmed);

  // A trusted command vouches only for its own segment. The risk lists are
  // tried on every other segment, and on the rest of its list from the first
  // such segment on (for patterns that span segments, like a download piped
  // into a shell).
  for (const list of scan.lists) {
    const untrusted = list.segments.filter((segment) => !matchesAny(platform.safePrefixes, segment.text));
    const first = untrusted[0];
    if (!first) continue;
    judge(list.text.slice(first.start));
    for (const segment of untrusted) judge(segment.text);
  }

  if (worst.level === "safe") return { level: "safe", reason: "", readOnly: readsOnly(trimmed, scan, platform) };
  return { ...worst, readOnly: false };
}

function findInjection(text: string, scan: ShellScan, platform: PlatformTables): CommandInjection {
  // Newline- and "&"-separated commands are judged as if separated by ";".
  const forms = scan.asSemicolons === text ? [text] : [text, scan.asSemicolons];
  for (const form of forms) {
    const rule = platform.injection.find(({ pattern }) => pattern.test(form));
    if (rule) return { injected: true, reason: rule.reason };
  }
  return { injected: false, reason: "" };
}

/** The first block, then danger, then warn rule matching the text or its normalised form. */
function matchRiskRules(text: string, platform: PlatformTables): Verdict | null {
  const normalised = normalizeCommand(text);
  for (const level of RISK_LEVELS) {
    for (const { pattern, reason } of platform.risk[level]) {
      if (pattern.test(text) || (normalised !== text && pattern.test(normalised))) {
        return { level, reason, matchedPattern: pattern.source };
      }
    }
  }
  return null;
}

function readsOnly(trimmed: string, scan: ShellScan, platform: PlatformTables): boolean {
  if (trimmed === "") return true;
  if (matchesAny(WRITE_INDICATOR_PATTERNS, trimmed)) return false;
  if (trimmed.includes("$(") || /`[^`]+`/.test(trimmed)) return false;
  const segmentReadsOnly = (segment: string): boolean => readOnlySegment(segment, platform.readOnly);
  if (!splitCommandSegments(trimmed).every(segmentReadsOnly)) return false;
  // Every command of every list, process substitutions and subshells included.
  return scan.lists.every((list) => list.segments.every((segment) => segmentReadsOnly(segment.text)));
}

function readOnlySegment(segment: string, patterns: readonly RegExp[]): boolean {
  if (!matchesAny(patterns, segment)) return false;
  // "env" is on the read-only list but also runs the program named after it.
  const program = wrappedProgram(segment);
  if (program === segment || program === "") return true;
  return program !== null && matchesAny(patterns, program);
}

const ASSIGNMENT = /^[A-Za-z_][A-Za-z0-9_]*\+?=/;

interface WrapperOptions {
  /** Options taking no argument. */
  flags: readonly string[];
  /** Options whose argument is the next word (or joined: "-uNAME", "--unset=NAME"). */
  withArgument?: readonly string[];
  /** Options after which no program runs ("command -v" only looks one up). */
  query?: readonly string[];
}

const WRAPPERS = new Map<string, WrapperOptions | "opaque">(Object.entries({
  env: {
    flags: ["-", "-i", "-0", "-v", "--ignore-environment", "--null", "--debug"],
    withArgument: ["-u", "-C", "--unset", "--chdir"],
  },
  command: { flags: ["-p"], query: ["-v", "-V"] },
  builtin: { flags: [] },
  exec: { flags: ["-c", "-l"], withArgument: ["-a"] },
  nohup: { flags: [] },
  time: { flags: ["-p"] },
  // Elevated: whatever runs under them is not taken as read-only.
  sudo: "opaque",
  doas: "opaque",
}));

/**
 * The segment from its real program on, past leading assignments and
 * wrappers; "" when no program runs; null when the wrapper's options are
 * not understood.
 */
function wrappedProgram(segment: string): string | null {
  let position = 0;
  let wrapper: WrapperOptions | null = null;
  for (;;) {
    const word = readWord(segment, position);
    if (!word) return "";
    position = word.end;
    if (wrapper) {
      if (word.value === "--") {
        wrapper = null;
        continue;
      }
      if (word.value.startsWith("-")) {
        const option = word.value;
        if (wrapper.flags.includes(option)) continue;
        if (wrapper.query?.includes(option)) return "";
        const withArgument = wrapper.withArgument ?? [];
        if (withArgument.includes(option)) {
          const argument = readWord(segment, position);
          if (!argument) return "";
          position = argument.end;
          continue;
        }
        const joined = (name: string): boolean =>
          name.startsWith("--") ? option.startsWith(`${name}=`) : option.startsWith(name) && option.length > name.length;
        if (withArgument.some(joined)) continue;
        return null;
      }
      wrapper = null;
    }
    if (ASSIGNMENT.test(word.value)) continue;
    const next = WRAPPERS.get(word.value);
    if (next === "opaque") return null;
    if (next) {
      wrapper = next;
      continue;
    }
    return segment.slice(word.start);
  }
}

/** The next blank-separated word from `from`, with quotes and backslashes removed. */
function readWord(text: string, from: number): { start: number; end: number; value: string } | null {
  let i = from;
  while (i < text.length && /\s/.test(text.charAt(i))) i += 1;
  if (i >= text.length) return null;
  const start = i;
  let value = "";
  while (i < text.length && !/\s/.test(text.charAt(i))) {
    const c = text.charAt(i);
    if (c === "'" || c === '"') {
      const close = text.indexOf(c, i + 1);
      const end = close === -1 ? text.length : close;
      value += text.slice(i + 1, end);
      i = end + 1;
    } else if (c === "\\") {
      value += text.charAt(i + 1);
      i += 2;
    } else {
      value += c;
      i += 1;
    }
  }
  return { start, end: Math.min(i, text.length), value };
}
