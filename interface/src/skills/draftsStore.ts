// The skill drafts of the current workspace for the drafts panel and the
// proposal cards in the chat, with the cleaning that keeps them tidy: expired
// drafts go to the trash and old trash is purged at start, on every
// workspace change and every hour. Not persisted: the files are the record.

import { create } from "zustand";
import { errorMessage } from "../base/errors";
import { useChatStore } from "../chat/store/chatStore";
import { createLogger } from "../platform/logger";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { useDiscoveryStore } from "./discoveryStore";
import {
  acceptSkillDraft,
  listSkillDrafts,
  purgeDraftTrash,
  rejectSkillDraft,
  sweepExpiredDrafts,
  type SkillDraft,
} from "./drafts";
import { skillLoader } from "./skillLoader";

const log = createLogger("skillDraftsStore");

export const DRAFTS_SWEEP_INTERVAL_MS = 3_600_000;
const NO_WORKSPACE = "no active workspace";

export interface DraftActionResult {
  ok: boolean;
  error?: string;
}

export interface RejectDraftOptions {
  reason?: string;
  /** Set when the user rejects the whole kind of proposal. */
  category?: boolean | string;
  workspaceOverride?: string | null;
}

export type ProposalCardAction = "accepted" | "rejected" | "rejected-category";

export interface SkillDraftsStore {
  drafts: SkillDraft[];
  isLoading: boolean;
  lastRefreshedAt: number | null;
  lastError: string | null;
  /** Lists the drafts of the workspace (the current one without an argument). */
  refresh(workspace?: string | null): Promise<void>;
  acceptDraft(name: string, workspace?: string | null): Promise<DraftActionResult>;
  /** A text (or nothing) second is the reason and the workspace comes third; options carry their own workspace. */
  rejectDraft(name: string, options?: string | RejectDraftOptions | null, workspace?: string | null): Promise<DraftActionResult>;
  /** Sends the current workspace's expired drafts to the trash; answers how many. */
  cleanExpired(): Promise<number>;
  /** Purges the current workspace's old trash; answers how many entries. */
  cleanTrash(): Promise<number>;
}

const currentWorkspace = (): string | null => useWorkspaceStore.getState().currentPath || null;

/** Marks every proposal card of the draft that the user has not answered yet. */
export function markProposalCards(name: string, action: ProposalCardAction): void {
  const { conversations, setToolCallNoticeCardAction } = useChatStore.getState();
  const marks: Array<[string, string, string]> = [];
  for (const [conversationId, conversation] of Object.entries(conversations)) {
    for (const message of conversation.messages) {
      for (const call of message.toolCalls ?? []) {
        const card = call.noticeCard;
        if (card?.type !== "skill-proposal" || card.id !== name) continue;
        const answered = call.noticeCardAction;
        if (answered === undefined || answered === null || answered === "deferred") marks.push([conversationId, message.id, call.id]);
      }
    }
  }
  for (const [conversationId, messageId, callId] of marks) setToolCallNoticeCardAction(conversationId, messageId, callId, action);
}

async function rediscover(workspace: string): Promise<void> {
  try {
    await skillLoader.discoverSkills(workspace);
  } catch {
    // The discovery store's refresh below scans again.
  }
  try {
    await useDiscoveryStore.getState().refresh(workspace);
  } catch {
    // It logs its own failures.
  }
}

function rejectArguments(options: string | RejectDraftOptions | null | undefined, workspace: string | null | undefined) {
  if (typeof options === "object" && options !== null) {
    return { category: Boolean(options.category), workspace: options.workspaceOverride || workspace || currentWorkspace() };
  }
  return { category: false, workspace: workspace || currentWorkspace() };
}

// Only the newest refresh may set the list, so a slow listing of the previous
// workspace never replaces the current one's.
let refreshGeneration = 0;

export const useSkillDraftsStore = create<SkillDraftsStore>()((set, get) => {
  const failed = (error: unknown): DraftActionResult => {
    const message = errorMessage(error);
    set({ lastError: message });
    return { ok: false, error: message };
  };

  return {
    drafts: [],
    isLoading: false,
    lastRefreshedAt: null,
    lastError: null,

    refresh: async (workspace) => {
      const generation = ++refreshGeneration;
      const folder = workspace || currentWorkspace();
      if (!folder) {
        set({ drafts: [], isLoading: false, lastError: null });
        return;
      }
      set({ isLoading: true });
      try {
        const drafts = await listSkillDrafts(folder);
        if (generation === refreshGeneration) set({ drafts, lastRefreshedAt: Date.now(), lastError: null });
      } catch (error) {
        if (generation === refreshGeneration) set({ lastError: errorMessage(error) });
      } finally {
        if (generation === refreshGeneration) set({ isLoading: false });
      }
    },

    acceptDraft: async (name, workspace) => {
      const folder = workspace || currentWorkspace();
      if (!folder) return { ok: false, error: NO_WORKSPACE };
      try {
        await acceptSkillDraft(name, folder);
      } catch (error) {
        return failed(error);
      }
      await rediscover(folder);
      await get().refresh(folder);
      markProposalCards(name, "accepted");
      return { ok: true };
    },

    rejectDraft: async (name, options, workspace) => {
      const { category, workspace: folder } = rejectArguments(options, workspace);
      if (!folder) return { ok: false, error: NO_WORKSPACE };
      try {
        await rejectSkillDraft(name, folder, typeof options === "string" ? options : (options?.reason ?? undefined));
      } catch (error) {
        return failed(error);
      }
      await get().refresh(folder);
      markProposalCards(name, category ? "rejected-category" : "rejected");
      return { ok: true };
    },

    cleanExpired: async () => {
      const folder = currentWorkspace();
      if (!folder) return 0;
      try {
        const moved = await sweepExpiredDrafts(folder);
        if (moved > 0) await get().refresh(folder);
        return moved;
      } catch (error) {
        log.warn("cleanExpired failed:", error);
        return 0;
      }
    },

    cleanTrash: async () => {
      const folder = currentWorkspace();
      if (!folder) return 0;
      try {
        return await purgeDraftTrash(folder);
      } catch (error) {
        log.warn("cleanTrash failed:", error);
        return 0;
      }
    },
  };
});

let sweeper: ReturnType<typeof setInterval> | null = null;

/** Every hour, starts cleaning expired drafts and old trash without waiting for either. */
export function startDraftsSweeper(): void {
  stopDraftsSweeper();
  sweeper = setInterval(() => {
    const store = useSkillDraftsStore.getState();
    void store.cleanExpired();
    void store.cleanTrash();
  }, DRAFTS_SWEEP_INTERVAL_MS);
}

export function stopDraftsSweeper(): void {
  if (sweeper !== null) clearInterval(sweeper);
  sweeper = null;
}

/** Refresh, then clean expired drafts, then purge the trash, one after the other. */
export async function refreshAndClean(): Promise<void> {
  const store = useSkillDraftsStore.getState();
  await store.refresh();
  await store.cleanExpired();
  await store.cleanTrash();
}

/**
 * On every change of the workspace store's current folder, runs
 * refreshAndClean; runs for quick successive changes queue behind each
 * other. Answers the unsubscribe.
 */
export function startDraftsWorkspaceWatch(): () => void {
  let seen = useWorkspaceStore.getState().currentPath;
  let queue: Promise<void> = Promise.resolve();
  return useWorkspaceStore.subscribe((state) => {
    if (state.currentPath === seen) return;
    seen = state.currentPath;
    queue = queue.then(refreshAndClean).catch((error: unknown) => log.warn("workspace change clean failed:", error));
  });
}
