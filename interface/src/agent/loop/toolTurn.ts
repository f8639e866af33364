/** The tool calls of a turn run as one batch; after an MCP change the model is told which tools came and went. */

import { executeToolBatch } from "../../tools/batch";
import { selectTools } from "../../tools/selection";
import type { ToolDefinition } from "../../tools/types";
import { shortId } from "../../base/utils";

import * as T from "../loopTexts";
import type { TurnContext } from "./compression";
import { selectionRoute } from "./routing";
import type { RoutedRun, TurnState } from "./runState";
import { chat, rewriteMessage } from "./shared";
import type { TurnPrompt } from "./turnStart";

/** Runs the turn's collected calls; only for a turn that has some. */
export async function runToolTurn(run: RoutedRun, turn: TurnState, prompt: TurnPrompt, context: TurnContext): Promise<void> {
  const { conversationId, loopId } = run;
  const batch = await executeToolBatch({
    collectedToolCalls: turn.calls.map(({ id, name, input, hidden }) => ({ id, name, input, ...(hidden ? { hidden } : {}) })),
    toolCallToStepId: turn.callToStep,
    conversationId,
    assistantMsgId: turn.messageId,
    loopId,
    abortController: run.controller,
    eventRouter: run.router,
    executionId: run.executionId,
    inputValidators: prompt.selection.inputValidators,
    confirmCb: run.confirmCb,
    filePermCb: run.filePermCb,
    toolContext: run.toolContext,
    ...(run.options.blockedTools ? { blockedTools: run.options.blockedTools } : {}),
    continueLoop: run.continueLoop,
    contextUsagePercent: context.percent,
  });
  rewriteMessage(conversationId, turn.messageId);
  if (batch.mcpChanged) announceToolChanges(run, prompt.selection.tools);
}

/** Compares the tool list after an MCP change with this turn's and tells the model what changed. */
function announceToolChanges(run: RoutedRun, offered: readonly ToolDefinition[]): void {
  const now = selectTools(selectionRoute(run.route), run.builtinWebSearch !== undefined, run.options.blockedTools).tools.map((t) => t.name);
  const before = new Set(offered.map((t) => t.name));
  const after = new Set(now);
  const added = now.filter((name) => !before.has(name));
  const removed = [...before].filter((name) => !after.has(name));
  if (added.length === 0 && removed.length === 0) return;
  chat().addMessage(run.conversationId, {
    id: shortId(),
    role: "user",
    content: T.toolsUpdatedText(added, removed),
    timestamp: Date.now(),
    loopId: run.loopId,
  });
}
