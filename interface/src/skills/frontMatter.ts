// The SKILL.md and AGENT.md formats: a YAML front matter between two "---"
// lines, then a Markdown body. Reading never throws: a file of the wrong
// shape, a YAML error or a missing name simply is not a skill (or agent).

import { parse, stringify } from "yaml";
import { dirname, normalizePath } from "../platform/paths";
import { isSinglePathSegment } from "./names";
import type { AgentDefinition, SkillDefinition, SkillHookCommand, SkillHookEntry, SkillHooks } from "./types";

/** Front matters above this size are refused unread. */
export const MAX_FRONT_MATTER_CHARS = 256 * 1024;
/** Aliases a front matter may expand; yaml refuses a document that exceeds it. */
const MAX_ALIAS_COUNT = 100;

// The whole file: opening line, the shortest YAML run, closing line, a line break, the body.
const FRONT_MATTER_SHAPE = /^---[ \t]*\r?\n([\s\S]*?)\r?\n---[ \t]*\r?\n([\s\S]*)$/;
// Only the start matters when all that is wanted is the name.
const FRONT_MATTER_START = /^---[ \t]*\r?\n([\s\S]*?)\r?\n---/;

type YamlMap = Record<string, unknown>;

function isYamlMap(value: unknown): value is YamlMap {
  if (typeof value !== "object" || value === null) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

/** The front matter and the body of a file of the right shape, else null. */
export function splitFrontMatter(text: string): { yamlText: string; body: string } | null {
  const match = FRONT_MATTER_SHAPE.exec(text);
  if (!match) return null;
  return { yamlText: match[1]!, body: match[2]! };
}

/** The front matter as a map; undefined for a YAML error, an alias bomb, a huge text or anything but a map. */
function parseYamlMap(yamlText: string): YamlMap | undefined {
  if (yamlText.length > MAX_FRONT_MATTER_CHARS) return undefined;
  let value: unknown;
  try {
    value = parse(yamlText, { maxAliasCount: MAX_ALIAS_COUNT, logLevel: "error" });
  } catch {
    return undefined;
  }
  return isYamlMap(value) ? value : undefined;
}

function parseFile(text: string): { fields: YamlMap; name: string; body: string } | undefined {
  const parts = splitFrontMatter(text);
  if (!parts) return undefined;
  const fields = parseYamlMap(parts.yamlText);
  const name = fields?.name;
  if (!fields || typeof name !== "string" || name === "") return undefined;
  return { fields, name, body: parts.body.trim() };
}

const textOf = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

const textListOf = (value: unknown): string[] | undefined =>
  Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : undefined;

const numberOf = (value: unknown): number | undefined =>
  typeof value === "number" && Number.isFinite(value) ? value : undefined;

/** The object without its undefined fields, so a definition carries only what the file said. */
function definedOnly<T extends object>(value: T): T {
  for (const key of Object.keys(value) as Array<keyof T>) {
    if (value[key] === undefined) delete value[key];
  }
  return value;
}

/** Splits at white space outside parentheses, so "run_command(git *)" stays one entry. */
function splitToolText(text: string): string[] {
  const entries: string[] = [];
  let current = "";
  let depth = 0;
  for (const char of text) {
    if (char === "(") depth++;
    else if (char === ")") depth = Math.max(0, depth - 1);
    if (depth === 0 && /\s/.test(char)) {
      if (current !== "") entries.push(current);
      current = "";
    } else {
      current += char;
    }
  }
  if (current !== "") entries.push(current);
  return entries;
}

/**
 * A tool list: a YAML list keeps its text entries (an empty list stays empty,
 * which means no tools); a text is split at blanks outside parentheses;
 * anything else, or a text without entries, is no list.
 */
export function parseToolList(value: unknown): string[] | undefined {
  if (Array.isArray(value)) return textListOf(value);
  if (typeof value !== "string") return undefined;
  const entries = splitToolText(value);
  return entries.length > 0 ? entries : undefined;
}

function hookCommands(value: unknown): SkillHookCommand[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isYamlMap).map((hook) => ({ type: "command", command: textOf(hook.command) ?? "" }));
}

function hookEntries(value: unknown[]): SkillHookEntry[] {
  return value.filter(isYamlMap).map((entry) => ({
    matcher: entry.matcher === undefined || entry.matcher === null ? "*" : String(entry.matcher),
    hooks: hookCommands(entry.hooks),
  }));
}

/** The PreToolUse and PostToolUse lists of a `hooks` value; undefined when neither is a list. */
export function parseSkillHooks(value: unknown): SkillHooks | undefined {
  if (!isYamlMap(value)) return undefined;
  const hooks: SkillHooks = {};
  for (const phase of ["PreToolUse", "PostToolUse"] as const) {
    const list = value[phase];
    if (Array.isArray(list)) hooks[phase] = hookEntries(list);
  }
  return Object.keys(hooks).length > 0 ? hooks : undefined;
}

function preloadSkillsOf(fields: YamlMap): string[] | undefined {
  if (Array.isArray(fields.skills)) return textListOf(fields.skills);
  return Array.isArray(fields["preload-skills"]) ? textListOf(fields["preload-skills"]) : undefined;
}

/** A SKILL.md read into a definition (source unset), or undefined when the file is not a skill. */
export function parseSkillFile(text: string, path: string): SkillDefinition | undefined {
  const file = parseFile(text);
  if (!file) return undefined;
  const { fields } = file;
  return definedOnly<SkillDefinition>({
    name: file.name,
    description: textOf(fields.description) ?? "",
    trigger: textOf(fields.trigger),
    doNotTrigger: textOf(fields["do-not-trigger"] ?? fields.doNotTrigger),
    userInvocable: fields["user-invocable"] !== false,
    disableAutoInvoke: fields["disable-auto-invoke"] === true,
    argumentHint: textOf(fields["argument-hint"]),
    allowedTools: parseToolList(fields["allowed-tools"]),
    blockedTools: parseToolList(fields["blocked-tools"]),
    requiredTools: parseToolList(fields["required-tools"]),
    model: textOf(fields.model),
    maxTurns: numberOf(fields["max-turns"]),
    context: fields.context === "fork" ? "fork" : "inline",
    tags: textListOf(fields.tags),
    chain: textListOf(fields.chain),
    agent: textOf(fields.agent),
    preloadSkills: preloadSkillsOf(fields),
    hooks: parseSkillHooks(fields.hooks),
    license: textOf(fields.license),
    compatibility: fields.compatibility,
    metadata: fields.metadata,
    content: file.body,
    filePath: path,
    skillDir: dirname(normalizePath(path)),
  });
}

/** An AGENT.md read into a definition, or undefined when the file is not an agent. */
export function parseAgentFile(text: string, path: string): AgentDefinition | undefined {
  const file = parseFile(text);
  if (!file) return undefined;
  const { fields } = file;
  return definedOnly<AgentDefinition>({
    name: file.name,
    description: textOf(fields.description) ?? "",
    avatar: textOf(fields.avatar),
    model: textOf(fields.model),
    maxTurns: numberOf(fields["max-turns"]),
    tools: parseToolList(fields.tools),
    disallowedTools: parseToolList(fields["disallowed-tools"]),
    skills: textListOf(fields.skills),
    memory: textOf(fields.memory) ?? "session",
    background: fields.background === true,
    systemPrompt: file.body,
    filePath: path,
  });
}

/**
 * The `name` of a front matter when it can be used as a folder name: the text
 * begins with "---" and a line break, the front matter runs to the next line
 * break followed by "---", and its `name` is a non-empty single path segment.
 */
export function readFrontMatterName(text: string): string | undefined {
  const match = FRONT_MATTER_START.exec(text);
  if (!match) return undefined;
  const name = parseYamlMap(match[1]!)?.name;
  return typeof name === "string" && name !== "" && isSinglePathSegment(name) ? name : undefined;
}

// ------------------------------------------------------------------ writing

const isEmpty = (value: unknown) =>
  value === undefined || value === null || value === "" || (Array.isArray(value) && value.length === 0);

/** The file text; `keepEmptyList` names the key whose empty list is still written. */
function frontMatterText(entries: Array<[string, unknown]>, body: string, keepEmptyList?: string): string {
  const fields: YamlMap = {};
  for (const [key, value] of entries) {
    if (!isEmpty(value) || (key === keepEmptyList && Array.isArray(value))) fields[key] = value;
  }
  const yaml = stringify(fields, { lineWidth: 0, minContentWidth: 0, aliasDuplicateObjects: false })
    .split("\n")
    .map((line) => line.replace(/[ \t]+$/, ""))
    .join("\n");
  return `---\n${yaml}---\n\n${body}`;
}

/** What a skill's front matter is written from: a definition, or the fields of a form. */
export type SkillFrontMatterFields = Partial<Omit<SkillDefinition, "content" | "filePath" | "skillDir" | "source">> & {
  name: string;
};

/**
 * A SKILL.md text: the fields in their fixed order, absent, empty texts and
 * empty lists left out, then the body. An empty `allowed-tools` list is kept,
 * since it means "no tools" and leaving it out would allow every tool; for
 * the same reason `blocked-tools` is written when it holds entries.
 */
export function serializeSkillFrontMatter(def: SkillFrontMatterFields, body: string): string {
  const entries: Array<[string, unknown]> = [
    ["name", def.name],
    ["description", def.description],
    ["trigger", def.trigger],
    ["do-not-trigger", def.doNotTrigger],
    ["user-invocable", def.userInvocable],
    ["disable-auto-invoke", def.disableAutoInvoke === true ? true : undefined],
    ["argument-hint", def.argumentHint],
    ["context", def.context],
    ["model", def.model],
    ["max-turns", def.maxTurns],
    ["allowed-tools", def.allowedTools],
    ["blocked-tools", def.blockedTools],
    ["required-tools", def.requiredTools],
    ["tags", def.tags],
    ["agent", def.agent],
    ["skills", def.preloadSkills],
    ["hooks", def.hooks],
    ["license", def.license],
    ["compatibility", def.compatibility],
    ["metadata", def.metadata],
  ];
  return frontMatterText(entries, body, "allowed-tools");
}

/** What an agent's front matter is written from. */
export type AgentFrontMatterFields = Partial<Omit<AgentDefinition, "systemPrompt" | "filePath">> & { name: string };

/** An AGENT.md text: the fields in their fixed order, absent, empty texts and empty lists left out, then the body. */
export function serializeAgentFrontMatter(def: AgentFrontMatterFields, body: string): string {
  return frontMatterText(
    [
      ["name", def.name],
      ["description", def.description],
      ["avatar", def.avatar],
      ["model", def.model],
      ["max-turns", def.maxTurns],
      ["tools", def.tools],
      ["disallowed-tools", def.disallowedTools],
      ["skills", def.skills],
      ["memory", def.memory],
      ["background", def.background === true ? true : undefined],
    ],
    body,
  );
}
