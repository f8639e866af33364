/** The run's turn limit and each turn's budgets: output, context window, tool schemas, and the output escalation. */

import {
  computeCallBudget,
  contextWarningLevel,
  escalateOutputBudget,
  estimateMessagesTokens,
  estimateTokens,
  estimateToolSchemaTokens,
  type Message as LLMMessage,
} from "../../llm";
import type { InputRoute } from "../../prompt/assembly";
import { getModelCapabilities } from "../../settings/settingsStore";

import type { RoutedRun, Settings } from "./runState";
import { chat, conversationOf, log } from "./shared";
import type { TurnPrompt } from "./turnStart";

export interface TurnBudget {
  capabilities: ReturnType<typeof getModelCapabilities>;
  enableThinking: boolean;
  outputBudget: number;
  window: number;
  toolTokens: number;
  inputBudget: number;
}

/** A whole positive count, or undefined. */
export function positive(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? Math.floor(value) : undefined;
}

/** The turn limit: the skill's, else the agent's, else the settings'; none when no one sets a positive one. */
export function maxTurnsOf(route: InputRoute, settings: Pick<Settings, "agentMaxTurns">): number | undefined {
  return positive(route.skill?.maxTurns) ?? positive(route.definition?.maxTurns) ?? positive(settings.agentMaxTurns);
}

/** The turn's budgets, with the output budget raised once after a max-tokens stop; sets the context warning. */
export function turnBudget(run: RoutedRun, prompt: TurnPrompt): TurnBudget {
  const { settings } = run;
  const capabilities = getModelCapabilities(run.model);
  const budget = computeCallBudget(capabilities, {
    maxOutputTokens: settings.maxOutputTokens,
    contextWindowSize: settings.contextWindowSize,
  });
  let outputBudget = budget.outputBudget;
  const window = budget.contextWindow;
  const raised = escalateOutputBudget(outputBudget, window, run.resumes, run.escalated);
  if (raised.changed) {
    log.info("Escalating maxOutputTokens", { from: outputBudget, to: raised.budget });
    outputBudget = raised.budget;
    run.escalated = true;
  }
  const toolTokens = estimateToolSchemaTokens(prompt.selection.tools);
  const inputBudget = window - outputBudget;
  const total = estimateTokens(prompt.systemPrompt) + estimateMessagesTokens(prompt.history as LLMMessage[]) + toolTokens;
  chat().setContextWarningLevel(run.conversationId, contextWarningLevel(total, inputBudget));
  return { capabilities, enableThinking: budget.enableThinking, outputBudget, window, toolTokens, inputBudget };
}

/**
 * At the end of a run: a critical level says the loop is compressing, which
 * holds only while a run goes on; what stays is the plain warning.
 */
export function settleContextWarning(conversationId: string): void {
  const level = conversationOf(conversationId)?.contextWarningLevel;
  if (typeof level === "number" && level > 1) chat().setContextWarningLevel(conversationId, 1);
}
