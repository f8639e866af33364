// The agent editor's fields and how they become the definition written to
// AGENT.md.

import type { AgentFrontMatterFields } from "../../skills/frontMatter";
import type { AgentDefinition } from "../../skills/types";
import { listFromText, listText, plainText, turnsFromText, turnsText } from "../editors/fieldText";

export interface AgentForm {
  avatar: string;
  description: string;
  /** "" follows the global model. */
  model: string;
  maxTurns: string;
  tools: string;
  disallowedTools: string;
  skills: string;
  memory: string;
  background: boolean;
  systemPrompt: string;
}

export interface AgentModelChoice {
  /** The select's value: the agent's model when the active provider lists it, else "" (inherit). */
  model: string;
  /** The agent's model that the active provider does not list; kept while the select is left alone. */
  unlisted: string | null;
}

export function initialModel(agent: AgentDefinition | null | undefined, listedIds: readonly string[]): AgentModelChoice {
  const model = typeof agent?.model === "string" ? agent.model.trim() : "";
  if (model === "" || model === "inherit") return { model: "", unlisted: null };
  return listedIds.includes(model) ? { model, unlisted: null } : { model: "", unlisted: model };
}

export function initialAgentForm(agent: AgentDefinition | null | undefined, model: string): AgentForm {
  return {
    avatar: plainText(agent?.avatar),
    description: agent?.description ?? "",
    model,
    maxTurns: turnsText(agent?.maxTurns),
    tools: listText(agent?.tools),
    disallowedTools: listText(agent?.disallowedTools),
    skills: listText(agent?.skills),
    memory: typeof agent?.memory === "string" && agent.memory !== "" ? agent.memory : "session",
    background: agent?.background === true,
    systemPrompt: agent?.systemPrompt ?? "",
  };
}

/**
 * The definition to serialize. An empty model is written as "inherit",
 * unless `keptModel` names the unlisted model the agent had and the user did
 * not touch the select.
 */
export function agentDefinitionFromForm(name: string, form: AgentForm, keptModel: string | null): AgentFrontMatterFields {
  const definition: AgentFrontMatterFields = {
    name,
    description: form.description.trim(),
    model: form.model.trim() || keptModel || "inherit",
    memory: form.memory,
    background: form.background,
  };
  const optional: Partial<AgentFrontMatterFields> = {
    avatar: form.avatar.trim() || undefined,
    maxTurns: turnsFromText(form.maxTurns),
    tools: listFromText(form.tools),
    disallowedTools: listFromText(form.disallowedTools),
    skills: listFromText(form.skills),
  };
  for (const [key, value] of Object.entries(optional)) {
    if (value !== undefined) (definition as Record<string, unknown>)[key] = value;
  }
  return definition;
}
