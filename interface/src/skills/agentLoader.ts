// The agent registry: the built-in agents first, then every AGENT.md of the
// agent folders, a later one replacing an earlier one of the same name. Like
// the skill registry, a discovery installs its registry only when it is done.

import { resolve, resolveResource } from "../platform/folders";
import type { SubFolderFiles } from "../platform/fs";
import { BUILTIN_AGENTS } from "./builtinAgents";
import type { parseAgentFile } from "./frontMatter";
import { userAgentsDir } from "./paths";
import { DEFINITION_FILE_MAX_BYTES, firstDefinition, loadFrontMatter, readBoundedTextFile, readSourceFolder } from "./skillLoader";
import { BUILTIN_AGENT_FILE, type AgentDefinition, type AgentSummary } from "./types";

export { BUILTIN_AGENTS } from "./builtinAgents";

const AGENT_FILES = ["AGENT.md"] as const;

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
    const [{ parseAgentFile }, text] = await Promise.all([loadFrontMatter(), readBoundedTextFile(path, DEFINITION_FILE_MAX_BYTES)]);
    return parseAgentFile(text, path);
  } catch {
    return undefined;
  }
}

/** Every sub-folder's AGENT.md into the registry, replacing earlier agents of the same name. */
function registerAgents(parse: typeof parseAgentFile, folder: string, entries: SubFolderFiles[], registry: Registry): void {
  for (const entry of entries) {
    const def = firstDefinition(folder, entry, AGENT_FILES, parse);
    if (def) registry.set(def.name, def);
  }
}

/** The agent folders in scan order (later wins): the user's, the current folder's, the shipped one. */
async function agentFolders(): Promise<string[]> {
  const lookups = [userAgentsDir, () => resolve(".tarnix/agents"), () => resolveResource("builtin-agents")];
  const found = await Promise.all(
    lookups.map((lookup) => lookup().catch(() => undefined)), // not resolvable on this platform: skipped
  );
  return found.filter((folder): folder is string => folder !== undefined);
}

const summariesOf = (registry: Registry) => [...registry.values()].map(agentSummary);

class AgentLoader {
  private agents: Registry = new Map();

  /** Rebuilds the registry: built-ins, then the agent folders in order. */
  async discoverAgents(): Promise<AgentSummary[]> {
    const registry: Registry = new Map();
    addBuiltins(registry);
    const [folders, { parseAgentFile }] = await Promise.all([agentFolders(), loadFrontMatter()]);
    // Read all at once, registered in scan order.
    const read = await Promise.all(folders.map((folder) => readSourceFolder(folder, AGENT_FILES)));
    folders.forEach((folder, i) => registerAgents(parseAgentFile, folder, read[i]!, registry));
    this.agents = registry;
    return summariesOf(registry);
  }

  registerBuiltins(): void {
    addBuiltins(this.agents);
  }

  async scanDirectory(folder: string): Promise<void> {
    const [{ parseAgentFile }, entries] = await Promise.all([loadFrontMatter(), readSourceFolder(folder, AGENT_FILES)]);
    registerAgents(parseAgentFile, folder, entries, this.agents);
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
