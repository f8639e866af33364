/**
 * A turn's opening: the watchdog, the checkpoint, queued system notes, the
 * turn hook and the turn limit, the streaming assistant message, then the
 * turn's tools and its system prompt.
 */

import type { Message } from "../../chat/store/types";
import { writeCheckpoint } from "../../chat/store/checkpoint";
import { isHalted } from "../../chat/store/chatStore";
import { joinPromptSections, mergePromptSections } from "../../prompt/assembly";
import type { PromptSection } from "../../llm";
import { runLifecycleHooks } from "../../tools/hooks";
import { drainQueuedInputs } from "../../tools/queuedInput";
import {
  buildActiveSkillsSection,
  buildDeferredToolsSection,
  buildMcpCapabilitiesSection,
  selectTools,
  type ToolSelection,
} from "../../tools/selection";
import { shortId } from "../../base/utils";

import { agentService } from "../../services/agentServices";
import { armWatchdog, endAtMaxTurns } from "./endReasons";
import { activeSkillRecords, selectionRoute } from "./routing";
import type { RoutedRun, TurnState } from "./runState";
import { chat, conversationOf, log } from "./shared";
import type { AgentLoopResult } from "./types";

/** The turn's tools, its prompt and the history it answers. */
export interface TurnPrompt {
  selection: ToolSelection;
  /** The sections only this turn carries. */
  perTurn: PromptSection[];
  sections: PromptSection[];
  systemPrompt: string;
  history: Message[];
  /** The conversation as the turn's prompt was built from it. */
  conversation: ReturnType<typeof conversationOf>;
}

/** Opens the next turn and its streaming message; the run's end instead when the turn limit is passed. */
export async function openTurn(run: RoutedRun): Promise<AgentLoopResult | TurnState> {
  const { conversationId, loopId, signal, maxTurns } = run;
  armWatchdog(run, run.turnCount + 1);
  run.continueLoop = false;
  run.turnCount++;
  const turnCount = run.turnCount;
  log.info("Turn started", { turnCount, maxTurns: maxTurns ?? null });
  log.debug("[abort-trace] turn entry", { turnCount, halted: isHalted(conversationId), aborted: signal.aborted });

  const messagesNow = conversationOf(conversationId)?.messages ?? [];
  void writeCheckpoint({
    conversationId,
    loopId,
    turnCount,
    lastMessageId: messagesNow[messagesNow.length - 1]?.id ?? "",
    status: "llm_calling",
    timestamp: Date.now(),
  }).catch(() => {});

  for (const queued of drainQueuedInputs(conversationId)) {
    if (!queued.isSystem) continue;
    chat().addMessage(conversationId, {
      id: shortId(),
      role: "user",
      content: queued.text,
      timestamp: queued.timestamp,
      loopId,
      isSystem: true,
    });
  }

  await runLifecycleHooks({ type: "turnStart", timestamp: Date.now(), conversationId, turnNumber: turnCount, maxTurns: maxTurns ?? 0, loopId });
  if (maxTurns !== undefined && turnCount > maxTurns) return endAtMaxTurns(run, maxTurns);

  const turn: TurnState = {
    messageId: shortId(),
    calls: [],
    callToStep: new Map(),
    thinking: "",
    usage: null,
    firstOutputAt: null,
    stopReason: null,
    lastRewrite: 0,
    staleText: false,
  };
  run.turn = turn;
  run.lastMessageId = turn.messageId;
  chat().addMessage(conversationId, {
    id: turn.messageId,
    role: "assistant",
    content: "",
    timestamp: Date.now(),
    isStreaming: true,
    toolCalls: [],
    loopId,
  });
  chat().setAgentStatus("thinking");
  return turn;
}

/** The turn's tools and the per-turn sections of its system prompt. */
export async function turnPrompt(run: RoutedRun, turn: TurnState): Promise<TurnPrompt> {
  const { conversationId } = run;
  const selection: ToolSelection = selectTools(selectionRoute(run.route), run.builtinWebSearch !== undefined, run.options.blockedTools, {
    userInput: run.text,
    computerUseEnabled: run.settings.computerUseEnabled === true,
    activeSkills: activeSkillRecords(conversationId),
    turnCount: run.turnCount - 1,
  });
  const conversation = conversationOf(conversationId);
  const perTurn: PromptSection[] = [];
  const addSection = (name: string, sectionText: string) => {
    if (sectionText !== "") perTurn.push({ name, text: sectionText, cacheable: false });
  };
  addSection("mcp-capabilities", buildMcpCapabilitiesSection(selection.tools));
  addSection(
    "active-skills",
    await buildActiveSkillsSection(conversation?.activeSkills, conversation?.activeSkillArgs, conversationId),
  );
  addSection("todos", todoSection(conversationId));
  addSection("deferred-tools", buildDeferredToolsSection(selection.deferredTools));
  addSection("relevant-memories", run.memoriesSection);
  const sections = mergePromptSections([...run.baseSections, ...perTurn]);
  const systemPrompt = joinPromptSections(sections);

  const history = (conversationOf(conversationId)?.messages ?? []).filter((m) => m.id !== turn.messageId);
  return { selection, perTurn, sections, systemPrompt, history, conversation };
}

function todoSection(conversationId: string): string {
  const format = agentService("formatTodoSection", "the to-do section");
  if (!format) return "";
  try {
    const text = format(conversationId);
    return typeof text === "string" ? text : "";
  } catch (error) {
    log.warn("building the to-do section failed", error);
    return "";
  }
}
