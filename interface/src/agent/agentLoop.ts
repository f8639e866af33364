/**
 * One user input of one conversation, run to its end: the user message is
 * stored, the model answers in a stream, the tools it asks for run, their
 * results go back, and this repeats until a final answer, a limit, a stop
 * by the user or an error. Every kind of run comes through here: the chat
 * view, the scheduler, IM channels, triggers and file watches.
 *
 * Everything a run shows lives in the conversation store and the execution
 * trace; the loop keeps only its run state. The sections it calls in order
 * live in loop/.
 */

import { isHalted } from "../chat/store/chatStore";
import { useSettingsStore } from "../settings/settingsStore";
import { getActiveApiKey, providerRequiresApiKey } from "../settings/helpers";
import { runLifecycleHooks } from "../tools/hooks";
import { shortId } from "../base/utils";

import { maxTurnsOf, settleContextWarning, turnBudget } from "./loop/budget";
import { turnContext } from "./loop/compression";
import { runDelegate } from "./loop/delegate";
import {
  cancelWatchdog,
  endForMissingTools,
  endWithoutKey,
  failRun,
  finishRun,
  hardHalt,
  rejectPendingRequests,
  throwIfAborted,
} from "./loop/endReasons";
import { callModel, modelRequest, recordUsage } from "./loop/modelCall";
import { resumeAfterTurn } from "./loop/resume";
import { relevantMemoriesSection, routeRun } from "./loop/routing";
import { makeRouter, startRun } from "./loop/runState";
import { conversationOf, log } from "./loop/shared";
import { runToolTurn } from "./loop/toolTurn";
import { openTurn, turnPrompt } from "./loop/turnStart";
import type { AgentLoopOptions, AgentLoopResult } from "./loop/types";

export type { AgentLoopOptions, AgentLoopResult, ImCapability, ImContext, ImageAttachment } from "./loop/types";
export { TURN_TIMEOUT_MS, setTurnTimeoutMs } from "./loop/endReasons";
export { buildUserContent, saveImageAttachments } from "./loop/userContent";

export async function runAgentLoop(
  conversationId: string,
  userText: string,
  options: AgentLoopOptions = {},
): Promise<AgentLoopResult> {
  const text = typeof userText === "string" ? userText : "";
  if (!conversationOf(conversationId)) {
    log.error("runAgentLoop: the conversation is not loaded", { conversationId });
    return { reason: "error", error: "Conversation not found" };
  }
  const settings = useSettingsStore.getState();
  const loopId = shortId();
  const router = makeRouter(conversationId);
  if (providerRequiresApiKey(settings) && getActiveApiKey(settings).trim() === "") {
    return endWithoutKey(conversationId, text, options, loopId);
  }

  const run = startRun({ conversationId, text, options, settings, loopId, router });
  try {
    const routed = await routeRun(run);
    const missingTools = endForMissingTools(routed);
    if (missingTools) return missingTools;
    if (routed.route.type === "delegate" && routed.route.delegateAgent) return await runDelegate(routed);

    await runLifecycleHooks({ type: "agentStart", timestamp: Date.now(), conversationId, agentName: routed.route.name, loopId });
    routed.maxTurns = maxTurnsOf(routed.route, settings);
    routed.memoriesSection = await relevantMemoriesSection(routed);

    while (run.continueLoop && !run.signal.aborted && !isHalted(conversationId)) {
      const turn = await openTurn(routed);
      if ("reason" in turn) return turn;
      const prompt = await turnPrompt(routed, turn);
      const budget = turnBudget(routed, prompt);
      const context = await turnContext(routed, prompt, budget);
      const request = modelRequest(routed, prompt, budget);
      if (isHalted(conversationId)) return hardHalt(run, "halt-before-llm-call");

      await callModel(routed, turn, prompt, budget, context, request);
      recordUsage(routed, turn, prompt, budget, context);
      if (turn.calls.length > 0) await runToolTurn(routed, turn, prompt, context);
      if (isHalted(conversationId)) return hardHalt(run, "halt-after-tool-batch");
      throwIfAborted(run);

      const waiting = resumeAfterTurn(routed, turn);
      if (waiting) await waiting;
      log.debug("[abort-trace] turn end", {
        turnCount: run.turnCount,
        continueLoop: run.continueLoop,
        halted: isHalted(conversationId),
        aborted: run.signal.aborted,
      });
      if (isHalted(conversationId)) return hardHalt(run, "halt-at-turn-end");
      throwIfAborted(run);
    }
    return await finishRun(routed);
  } catch (error) {
    return failRun(error, run);
  } finally {
    cancelWatchdog(run);
    rejectPendingRequests();
    settleContextWarning(conversationId);
  }
}
