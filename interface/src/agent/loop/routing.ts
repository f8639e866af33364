/**
 * Routing: the input goes to a skill, an agent or the default agent; the
 * prompt's fixed sections, the tool context and the model are settled, and
 * the user message is stored.
 */

import type { Message } from "../../chat/store/types";
import { createLLMAdapter, setEstimateModel, type ChatRequestOptions } from "../../llm";
import { isWindows } from "../../platform/platform";
import { buildPromptSections, routeInput, type InputRoute } from "../../prompt/assembly";
import { promptText } from "../../prompt/texts";
import { PROVIDER_CONFIGS } from "../../settings/settingsStore";
import { getActiveApiKey, getActiveProvider, getEffectiveModel } from "../../settings/helpers";
import type { InputRoute as SelectionRoute } from "../../tools/selection";
import { toolService, type SkillRecord } from "../../tools/services";
import type { ToolContext } from "../../tools/types";
import { shortId } from "../../base/utils";

import { agentService } from "../../services/agentServices";
import type { RoutedRun, RunState } from "./runState";
import { afterPaint, chat, conversationOf, log, workspacePath } from "./shared";
import { buildUserContent } from "./userContent";

/** Routes the input, settles the model and stores the user message. */
export async function routeRun(run: RunState): Promise<RoutedRun> {
  const { conversationId, imContext, settings, loopId } = run;
  const untrusted = imContext !== undefined || Boolean(chat().conversationIndex[conversationId]?.triggerId);
  // A plain question goes to the default agent whatever is discovered, so it
  // shows before anything is read; the rest waits for the route.
  const plain = plainQuestion(run, loopId);
  if (plain) chat().addMessage(conversationId, plain);
  // A workspace picked a moment ago may still be being scanned: its skills
  // belong in this very prompt, and its "/name" to this very input.
  if (!imContext) await toolService("skillLoader", "the skills of the workspace")?.discoveredFor?.(workspacePath());
  const route = await routeInput(run.text, { untrusted });
  if (route.type === "skill" && route.skill?.filePath) {
    const loader = toolService("skillLoader", "re-reading the skill");
    const refreshed = await loader?.refreshSkill?.(route.skill.name);
    if (refreshed) {
      route.skill = refreshed;
      route.skillContent = refreshed.content;
    }
  }

  let question = plain;
  if (!question) {
    question = {
      id: shortId(),
      role: "user",
      content: await buildUserContent(conversationId, route.cleanInput, run.options.images),
      timestamp: Date.now(),
      loopId,
    };
    if (route.type === "skill" && route.skill) {
      question.skill = { name: route.skill.name, description: route.skill.description ?? "" };
    }
    if (route.type === "delegate" && route.delegateAgent) {
      question.delegateAgent = { name: route.delegateAgent.name, description: route.delegateAgent.description ?? "" };
    }
    chat().addMessage(conversationId, question);
  }
  // The history is weighed from here on, which in a long conversation is work
  // enough to hold back the frame that shows the question.
  const shown = afterPaint();
  const baseSections = await buildPromptSections(route, promptText("persona", { windows: isWindows() }), conversationId, imContext, {
    questionId: question.id,
  });
  await shown;

  const toolContext: ToolContext = {
    workspacePath: imContext ? (imContext.workspacePath ?? null) : workspacePath(),
    loopId,
    conversationId,
  };
  const model = getEffectiveModel(settings);
  setEstimateModel(model);
  const provider = getActiveProvider(settings);
  const routed: RoutedRun = Object.assign(run, {
    route,
    baseSections,
    toolContext,
    model,
    adapter: createLLMAdapter(provider?.apiFormat),
    apiKey: getActiveApiKey(settings),
    baseUrl: provider?.baseUrl || undefined,
    apiFormat: provider?.apiFormat,
    builtinWebSearch: builtinWebSearchOf(provider?.id),
  });

  return routed;
}

/**
 * The user message of a run whose text can only reach the default agent (no
 * leading "@" or "/" name) and which carries no images: its content is the
 * trimmed text, known before the route. Null for any other run.
 */
function plainQuestion(run: RunState, loopId: string): Message | null {
  if (run.options.images && run.options.images.length > 0) return null;
  const trimmed = run.text.trim();
  if (trimmed.startsWith("@") || (trimmed.startsWith("/") && trimmed !== "/")) return null;
  return { id: shortId(), role: "user", content: trimmed, timestamp: Date.now(), loopId };
}

/** The memories relevant to the input, as a prompt section; empty when there are none. */
export async function relevantMemoriesSection(run: RoutedRun): Promise<string> {
  let memoriesSection = "";
  try {
    const extract = agentService("extractQueryText", "the relevant memories");
    const query = extract?.(run.route.cleanInput) ?? null;
    if (query) {
      const find = agentService("findRelevantMemories", "the relevant memories");
      const format = agentService("formatRelevantMemoriesSection", "the relevant memories");
      if (find && format) memoriesSection = format(await find(query, run.toolContext.workspacePath ?? null));
    }
  } catch (error) {
    log.warn("Phase 2 relevant-memory injection failed", error);
  }
  return memoriesSection;
}

/** The route in the shape tool selection reads. */
export function selectionRoute(route: InputRoute): SelectionRoute {
  const selection: SelectionRoute = { type: route.type };
  if (route.type === "skill" && route.skill) selection.skill = route.skill as SelectionRoute["skill"];
  const agent = route.type === "general" ? route.definition : undefined;
  if (agent) selection.agent = agent as SelectionRoute["agent"];
  return selection;
}

export function activeSkillRecords(conversationId: string): SkillRecord[] {
  const names = conversationOf(conversationId)?.activeSkills ?? [];
  if (names.length === 0) return [];
  const loader = toolService("skillLoader", "the active skills of tool selection");
  if (!loader) return [];
  const records: SkillRecord[] = [];
  for (const name of names) {
    try {
      const skill = loader.getSkill(name);
      if (skill) records.push(skill);
    } catch (error) {
      log.warn(`loading skill "${name}" failed`, error);
    }
  }
  return records;
}

function builtinWebSearchOf(providerId: string | undefined) {
  if (!providerId) return undefined;
  const entry = (PROVIDER_CONFIGS as Record<string, { webSearch?: ChatRequestOptions["builtinWebSearch"] }>)[providerId];
  return entry?.webSearch;
}
