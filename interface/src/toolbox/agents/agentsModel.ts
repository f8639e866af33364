// What the agents page knows about agents beyond their definitions: which are
// built in, the names they are shown by, and where a user agent's folder is.

import { BUILTIN_AGENT_FILE } from "../../skills/types";

/** The commander, the executor and the single-agent default. */
export const BUILTIN_AGENT_NAMES: ReadonlySet<string> = new Set(["岚朵奇", "zorv", "tarnix"]);

/** The single-agent default: never listed, never switched off, never edited. */
export const DEFAULT_AGENT_NAME = "tarnix";

export function isBuiltinAgent(agent: { name: string }): boolean {
  return BUILTIN_AGENT_NAMES.has(agent.name);
}

const DISPLAY_NAMES: Record<string, string> = { 岚朵奇: "岚朵奇", zorv: "岚朵珂", tarnix: "Tarnix" };

export function agentDisplayName(agent: { name: string }): string {
  return DISPLAY_NAMES[agent.name] ?? agent.name;
}

/** Whether the agent lives in a folder of its own that uninstalling may remove. */
export function hasRemovableFolder(agent: { filePath: string }): boolean {
  return agent.filePath !== BUILTIN_AGENT_FILE && !agent.filePath.includes("builtin-agents");
}
