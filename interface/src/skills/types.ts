// The records of skills and agents as discovery reads them from SKILL.md and
// AGENT.md files, and what the lists hand around without the large fields.

/** Where a skill was found, in scan order. */
export type SkillSource =
  | "project"
  | "project-standard"
  | "workspace-auto"
  | "draft"
  | "user"
  | "standard"
  | "builtin";

export const SKILL_SOURCES: readonly SkillSource[] = [
  "project",
  "project-standard",
  "workspace-auto",
  "draft",
  "user",
  "standard",
  "builtin",
];

export interface SkillHookCommand {
  type: "command";
  command: string;
}

export interface SkillHookEntry {
  /** A tool-name pattern; "*" matches every tool. */
  matcher: string;
  hooks: SkillHookCommand[];
}

export interface SkillHooks {
  PreToolUse?: SkillHookEntry[];
  PostToolUse?: SkillHookEntry[];
}

// Fields the file calls text are taken only when the YAML value is text, and
// lists of names keep only their text entries, so every reader can rely on
// the types below; `compatibility` and `metadata` stay as written. Type
// aliases (not interfaces) so a definition also fits the open records of the
// tool and agent services.
export type SkillDefinition = {
  name: string;
  description: string;
  trigger?: string;
  doNotTrigger?: string;
  userInvocable: boolean;
  disableAutoInvoke: boolean;
  argumentHint?: string;
  allowedTools?: string[];
  blockedTools?: string[];
  requiredTools?: string[];
  model?: string;
  maxTurns?: number;
  context: "inline" | "fork";
  tags?: string[];
  chain?: string[];
  agent?: string;
  preloadSkills?: string[];
  hooks?: SkillHooks;
  license?: string;
  compatibility?: unknown;
  metadata?: unknown;
  /** The body, trimmed. */
  content: string;
  filePath: string;
  skillDir: string;
  source?: SkillSource;
};

export type SkillSummary = Omit<SkillDefinition, "content" | "filePath" | "skillDir">;

export const BUILTIN_AGENT_FILE = "__builtin__";

export type AgentDefinition = {
  name: string;
  description: string;
  /** An emoji in the built-ins. */
  avatar?: string;
  model?: string;
  maxTurns?: number;
  tools?: string[];
  disallowedTools?: string[];
  skills?: string[];
  /** "session" unless the file says otherwise. */
  memory: string;
  background: boolean;
  systemPrompt: string;
  /** The file read, or "__builtin__". */
  filePath: string;
};

export type AgentSummary = Omit<AgentDefinition, "systemPrompt" | "filePath">;
