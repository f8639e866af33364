// The agent registry: the built-in agents first, then every AGENT.md of the
// agent folders, a later one replacing an earlier one of the same name. Like
// the skill registry, a discovery installs its registry only when it is done.

import { resolve, resolveResource } from "../platform/folders";
import { exists, readDir, type DirEntry } from "../platform/fs";
import { joinPath } from "../platform/paths";
import { BUILTIN_AGENTS } from "./builtinAgents";
import { parseAgentFile } from "./frontMatter";
import { userAgentsDir } from "./paths";
import { DEFINITION_FILE_MAX_BYTES, isFolderEntry, readBoundedTextFile } from "./skillLoader";
import { BUILTIN_AGENT_FILE, type AgentDefinition, type AgentSummary } from "./types";

export { BUILTIN_AGENTS } from "./builtinAgents";

const AGENT_FILE = "AGENT.md";

type Registry = Map<string, AgentDefinition>;

/** An agent without its prompt and file, as the lists show it. */
export function agentSummary(def: AgentDefinition): AgentSummary {
  const { systemPrompt: _systemPrompt, filePath: _filePath, ...summary } = def;
  return summary;
}

function addBuiltins(registry: Registry): void {
  for (const agent of BUILTIN_AGENTS) registry.set(agent.name, { ...agent });
}

async function readAgent(path: string): Promise<AgentDefinition | undefined> {
  try {
    return parseAgentFile(await readBoundedTextFile(path, DEFINITION_FILE_MAX_BYTES), path);
  } catch {
    return undefined;
  }
}

/** Every sub-folder's AGENT.md into the registry, replacing earlier agents of the same name. */
async function scanAgents(folder: string, registry: Registry): Promise<void> {
  let entries: DirEntry[];
  try {
    if (!(await exists(folder))) return;
    entries = await readDir(folder);
  } catch {
    return;
  }
  for (const entry of entries) {
    if (!(await isFolderEntry(folder, entry))) continue;
    const def = await readAgent(joinPath(folder, entry.name, AGENT_FILE));
    if (def) registry.set(def.name, def);
  }
}

/** The agent folders in scan order (later wins): the user's, the current folder's, the shipped one. */
async function agentFolders(): Promise<string[]> {
  const lookups = [userAgentsDir, () => resolve(".tarnix/agents"), () => resolveResource("builtin-agents")];
  const folders: string[] = [];
  for (const lookup of lookups) {
    try {
      folders.push(await lookup());
    } catch {
      // not resolvable on this platform: skipped
    }
  }
  return folders;
}

const summariesOf = (registry: Registry) => [...registry.values()].map(agentSummary);

class AgentLoader {
  private agents: Registry = new Map();

  /** Rebuilds the registry: built-ins, then the agent folders in order. */
  async discoverAgents(): Promise<AgentSummary[]> {
    const registry: Registry = new Map();
    addBuiltins(registry);
    for (const folder of await agentFolders()) await scanAgents(folder, registry);
    this.agents = registry;
    return summariesOf(registry);
  }

  registerBuiltins(): void {
    addBuiltins(this.agents);
  }

  async scanDirectory(folder: string): Promise<void> {
    await scanAgents(folder, this.agents);
  }

  getAvailableAgents(): AgentSummary[] {
    return summariesOf(this.agents);
  }

  getAgent(name: string): AgentDefinition | undefined {
    return this.agents.get(name);
  }

  has(name: string): boolean {
    return this.agents.has(name);
  }

  /** Reads the agent's file again (not for built-ins); the stored definition stays when that fails. */
  async refreshAgent(name: string): Promise<AgentDefinition | undefined> {
    const stored = this.agents.get(name);
    if (!stored?.filePath || stored.filePath === BUILTIN_AGENT_FILE) return stored;
    const fresh = await readAgent(stored.filePath);
    if (!fresh) return stored;
    if (fresh.name !== name) this.agents.delete(name);
    this.agents.set(fresh.name, fresh);
    return fresh;
  }
}

export const agentLoader = new AgentLoader();
