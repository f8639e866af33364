/**
 * The live status of runs: each conversation's run status, the abort
 * controllers and halts of running turns, the agent's status with its tool,
 * sub-agents and usage, and input handed to the composer.
 */

import { freeze } from "immer";
import { clearCheckpoint } from "../checkpoint";
import { replaceMessageById } from "../conversationStorage";
import { createLogger } from "../../../platform/logger";
import { hideScreenBorder, showWindow } from "../../../platform/window";
import { callService } from "../services";
import type { AgentStatus, ConversationStatus, CurrentUsage } from "../types";
import { storeEdits } from "./edits";
import type { ChatSlice, ChatState, Draft } from "./state";
import { flushTokenBuffer } from "./streaming";

const log = createLogger("chatStore");

export interface RunStatusState {
  agentStatus: AgentStatus;
  currentTool: string | null;
  currentUsage: CurrentUsage | null;
  pendingInput: string | null;
  thinkingStartTime: number | null;
  activeAgentNames: string[];
  /** While the status is "rate-limited": which retry is waited for and how long (ms). */
  rateLimitRetry: { retry: number; waitMs: number } | null;
}

export interface RunStatusActions {
  setConversationStatus(id: string, status: ConversationStatus): void;
  clearCompletedStatus(id: string): void;

  getAbortController(id: string): AbortController;
  clearAbortController(id: string): void;
  cancelStreaming(id: string): void;
  setAgentStatus(status: AgentStatus, currentTool?: string | null, agentName?: string): void;
  /** The status "rate-limited" while retry number `retry` waits `waitMs`. */
  setRateLimited(retry: number, waitMs: number): void;
  removeActiveAgent(name: string): void;
  setCurrentUsage(usage: CurrentUsage | null): void;
  setPendingInput(text: string | null): void;
}

const controllers = new Map<string, AbortController>();
const halted = new Set<string>();

export function isHalted(conversationId: string): boolean {
  return halted.has(conversationId);
}

export function clearHalt(conversationId: string): void {
  halted.delete(conversationId);
}

/** Aborts the conversation's running turn, if any, and forgets its controller. */
export function abortRun(conversationId: string): void {
  controllers.get(conversationId)?.abort();
  controllers.delete(conversationId);
}

/** Ends of runs are what end their checkpoints. */
const isEnd = (from: ConversationStatus | undefined, to: ConversationStatus) => from === "running" && to !== "running";

export const createRunStatusSlice: ChatSlice<RunStatusState & RunStatusActions> = (set, get) => {
  const { changeMessage, storedForm } = storeEdits(set, get);

  return {
    agentStatus: "idle",
    currentTool: null,
    currentUsage: null,
    pendingInput: null,
    thinkingStartTime: null,
    activeAgentNames: [],
    rateLimitRetry: null,

    setConversationStatus(id, status) {
      const previous = get().conversations[id]?.status;
      if (previous === undefined) return;
      set((s: Draft) => {
        const c = s.conversations[id];
        if (!c) return;
        c.status = status;
        if (status === "completed") c.completedAt = Date.now();
        else delete c.completedAt;
      });
      if (isEnd(previous, status)) void clearCheckpoint(id);
    },

    clearCompletedStatus(id) {
      const c = get().conversations[id];
      if (!c || (c.status !== "completed" && c.status !== "error")) return;
      set((s: Draft) => {
        const d = s.conversations[id];
        if (!d) return;
        d.status = "idle";
        delete d.completedAt;
      });
    },

    getAbortController(id) {
      let controller = controllers.get(id);
      if (!controller) {
        controller = new AbortController();
        controllers.set(id, controller);
      }
      halted.delete(id);
      return controller;
    },

    clearAbortController(id) {
      controllers.delete(id);
      halted.delete(id);
    },

    cancelStreaming(id) {
      const controller = controllers.get(id);
      // A stop is an ordinary request of the user: traced, never reported.
      log.debug("[abort-trace] cancelStreaming called", {
        conversationId: id,
        hadController: controller !== undefined,
        alreadyAborted: controller?.signal.aborted ?? false,
        origin: (new Error().stack ?? "").split("\n").slice(1, 12).join("\n"),
      });
      halted.add(id);
      controller?.abort();
      controllers.delete(id);

      callService("setComputerUseActive", "ending the computer-use session", (setActive) => setActive(false));
      hideScreenBorder().catch(() => {});
      showWindow().catch(() => {});

      // Text still in the buffer belongs before the stop mark.
      flushTokenBuffer(id);
      const now = Date.now();
      const startedThinking = get().thinkingStartTime;
      const changed = changeMessage(id, undefined, (m) => {
        if (m.isStreaming) {
          m.isStreaming = false;
          if (typeof m.content === "string") m.content += "\n\n*[已停止]*";
        }
        if (m.thinking && m.thinkingDuration === undefined) {
          m.thinkingDuration = startedThinking === null ? 1 : Math.max(1, Math.round((now - startedThinking) / 1000));
        }
        for (const call of m.toolCalls ?? []) {
          if (!call.isExecuting) continue;
          call.isExecuting = false;
          call.result = "[已取消]";
        }
      });
      set({ agentStatus: "idle", currentTool: null, thinkingStartTime: null });
      // What the user saw when stopping is what a restart shows.
      const stopped = changed ? storedForm(id) : undefined;
      if (stopped) void replaceMessageById(id, stopped);
    },

    setAgentStatus(status, currentTool, agentName) {
      // A plain update: a batch sets the status on every call that settles, and a draft of the root costs more.
      const current = get();
      const next: Partial<ChatState> = { agentStatus: status, currentTool: currentTool ?? null, rateLimitRetry: null };
      if (agentName && status === "tool-calling" && !current.activeAgentNames.includes(agentName)) {
        next.activeAgentNames = freeze([...current.activeAgentNames, agentName]);
      }
      if (status === "thinking") next.thinkingStartTime = Date.now();
      if (status === "idle") {
        next.thinkingStartTime = null;
        next.activeAgentNames = freeze([]);
      }
      // Nothing new: no update, so nothing that follows the store is woken.
      if (Object.entries(next).every(([key, value]) => Object.is(current[key as keyof ChatState], value))) return;
      set(next);
    },

    setRateLimited(retry, waitMs) {
      set((s: Draft) => {
        s.agentStatus = "rate-limited";
        s.currentTool = `${Math.round(waitMs / 1000)}s`;
        s.rateLimitRetry = { retry, waitMs };
      });
    },

    removeActiveAgent(name) {
      set((s: Draft) => {
        s.activeAgentNames = s.activeAgentNames.filter((n) => n !== name);
      });
    },

    setCurrentUsage(usage) {
      set({ currentUsage: usage });
    },

    setPendingInput(text) {
      set({ pendingInput: text });
    },
  };
};
