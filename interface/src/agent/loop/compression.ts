/**
 * What of the history a turn sends: compression from the third turn on (or
 * the conversation's cached compression), old tool results shortened,
 * screenshots pruned, images restored for vision models, and the hard
 * truncation to the window; and the one recovery after the model server
 * said the context was too long.
 */

import type { Message } from "../../chat/store/types";
import {
  compressContext,
  contextFromCache,
  contextUsagePercent,
  estimateMessagesTokens,
  estimateTokens,
  hardTruncateContext,
  makeContextCache,
  pruneScreenshots,
  splitIntoRounds,
  type Message as LLMMessage,
} from "../../llm";
import { restoreImagesForMessages } from "../../chat/store/imageRecovery";
import { joinPromptSections, mergePromptSections } from "../../prompt/assembly";
import { truncateOldToolResults } from "../../tools/limits";

import * as T from "../loopTexts";
import type { TurnBudget } from "./budget";
import type { RoutedRun } from "./runState";
import { chat, log } from "./shared";
import type { TurnPrompt } from "./turnStart";

/** The messages a turn sends, and how full they make the window. */
export interface TurnContext {
  sent: LLMMessage[];
  percent: number;
  /** Restores the images of messages for a model that sees them. */
  prepare(messages: LLMMessage[]): Promise<LLMMessage[]>;
}

/** Only a message with an image block can have image data to put back. */
const hasImage = (message: LLMMessage): boolean => Array.isArray(message.content) && message.content.some((block) => block.type === "image");

function compressionOptions(run: RoutedRun) {
  return { adapter: run.adapter, model: run.model, apiKey: run.apiKey, baseUrl: run.baseUrl, signal: run.signal };
}

/** The turn's context; a compressed history adds the compression hint to the prompt. */
export async function turnContext(run: RoutedRun, prompt: TurnPrompt, budget: TurnBudget): Promise<TurnContext> {
  const { window, outputBudget, toolTokens, inputBudget, capabilities } = budget;
  let context = prompt.history as LLMMessage[];
  let compressed = false;
  if (run.turnCount >= 3) {
    const cached = contextFromCache(context, prompt.conversation?.contextCache as Parameters<typeof contextFromCache>[1]);
    if (cached) {
      context = cached;
      compressed = true;
    } else {
      const outcome = await compressContext(context, prompt.systemPrompt, window, outputBudget, compressionOptions(run), toolTokens);
      if (outcome.compressed) {
        const cache = makeContextCache(context, outcome.messages);
        context = outcome.messages;
        compressed = true;
        if (cache) chat().setContextCache(run.conversationId, cache as never);
      }
    }
  }
  context = truncateOldToolResults(context as Message[]) as LLMMessage[];
  if (compressed) {
    prompt.sections = mergePromptSections([...run.baseSections, ...prompt.perTurn, { name: "compression-hint", text: T.COMPRESSION_HINT, cacheable: false }]);
    prompt.systemPrompt = joinPromptSections(prompt.sections);
  }

  const percent = contextUsagePercent(estimateTokens(prompt.systemPrompt) + estimateMessagesTokens(context) + toolTokens, inputBudget);
  const prepare = async (messages: LLMMessage[]) =>
    capabilities.vision && messages.some(hasImage) ? ((await restoreImagesForMessages(messages as Message[])) as LLMMessage[]) : messages;
  const sent = hardTruncateContext(await prepare(pruneScreenshots(context, percent)), prompt.systemPrompt, window, outputBudget, toolTokens);
  return { sent, percent, prepare };
}

/** After a context_too_long: the history compressed, else its first and last rounds. */
export async function recoveredContext(run: RoutedRun, prompt: TurnPrompt, budget: TurnBudget, context: TurnContext): Promise<LLMMessage[]> {
  const { window, outputBudget, toolTokens } = budget;
  const history = prompt.history as LLMMessage[];
  let sent: LLMMessage[];
  const outcome = await compressContext(history, prompt.systemPrompt, window, outputBudget, compressionOptions(run), toolTokens);
  if (outcome.compressed) {
    sent = hardTruncateContext(outcome.messages, prompt.systemPrompt, window, outputBudget, toolTokens);
    log.info("Context recovered via semantic compression");
  } else {
    log.info("Attempting hard truncation recovery");
    const rounds = splitIntoRounds(history);
    sent = rounds.length > 3 ? [...(rounds[0] ?? []), ...rounds.slice(-2).flat()] : rounds.slice(-2).flat();
  }
  return context.prepare(sent);
}
