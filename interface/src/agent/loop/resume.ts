/**
 * What keeps a run going after a turn without tool calls: a resume after a
 * max-tokens stop (a few in a row at most), input queued while the turn
 * ran, and the results of the conversation's background agents.
 */

import { flushTokenBuffer, isHalted, useChatStore } from "../../chat/store/chatStore";
import { hasQueuedInput } from "../../tools/queuedInput";
import { shortId } from "../../base/utils";

import { peekAgentService } from "../../services/agentServices";
import * as T from "../loopTexts";
import type { RoutedRun, TurnState } from "./runState";
import { appendText, chat, log, sleep } from "./shared";

const MAX_TOKENS_RESUMES = 3;
const BACKGROUND_POLL_MS = 1_000;

/** Settles whether the run goes on; a promise only while it waits for background agents. */
export function resumeAfterTurn(run: RoutedRun, turn: TurnState): Promise<void> | undefined {
  const { conversationId, loopId, signal } = run;

  // Max-tokens resume.
  if (!run.continueLoop && turn.stopReason === "max_tokens" && turn.calls.length === 0 && !isHalted(conversationId)) {
    if (run.resumes < MAX_TOKENS_RESUMES) {
      run.resumes++;
      log.info("Max output tokens recovery", { attempt: run.resumes, limit: MAX_TOKENS_RESUMES });
      chat().addMessage(conversationId, {
        id: shortId(),
        role: "user",
        content: T.MAX_TOKENS_RESUME,
        timestamp: Date.now(),
        loopId,
        isSystem: true,
      });
      run.continueLoop = true;
    } else {
      log.warn("Max output tokens recovery exhausted", { attempts: run.resumes });
      appendText(conversationId, turn.messageId, `\n\n${T.maxTokensExhaustedText(MAX_TOKENS_RESUMES)}`);
      run.exhausted = true;
    }
  }

  // Input queued while the turn ran keeps the run going.
  if (!run.continueLoop && hasQueuedInput(conversationId) && !signal.aborted && !isHalted(conversationId)) {
    flushTokenBuffer(conversationId, turn.messageId);
    useChatStore.setState((s) => {
      const m = s.conversations[conversationId]?.messages.find((x) => x.id === turn.messageId);
      if (m) m.isStreaming = false;
    });
    run.continueLoop = true;
  }

  // Background agents of this conversation: wait for their results.
  if (!run.continueLoop && !isHalted(conversationId)) {
    const running = runningBackgroundAgents(conversationId);
    if (running > 0) return waitForBackgroundAgents(run, running);
  }
  return undefined;
}

async function waitForBackgroundAgents(run: RoutedRun, running: number): Promise<void> {
  const { conversationId, signal } = run;
  log.info("Waiting for background agents to complete", { count: running });
  chat().setAgentStatus("thinking");
  while (runningBackgroundAgents(conversationId) > 0 && !signal.aborted && !isHalted(conversationId)) {
    await sleep(BACKGROUND_POLL_MS);
  }
  if (hasQueuedInput(conversationId) && !signal.aborted && !isHalted(conversationId)) run.continueLoop = true;
}

function runningBackgroundAgents(conversationId: string): number {
  const list = peekAgentService("listRunningBackgroundAgents");
  if (!list) return 0;
  try {
    return list().filter((agent) => agent.conversationId === conversationId).length;
  } catch (error) {
    log.warn("listing background agents failed", error);
    return 0;
  }
}
