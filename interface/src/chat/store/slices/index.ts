/**
 * The conversation index and the conversations loaded in memory: creating,
 * switching, renaming, moving and deleting conversations, loading and
 * unloading their messages, their per-conversation settings, and keeping the
 * index in web storage, merged with the index file after a start.
 */

import type { StoreApi } from "zustand";
import type { PersistOptions } from "zustand/middleware";
import {
  deleteConversationFiles,
  getIndexProblem,
  loadIndex,
  loadMessages,
  migrateConversation,
  removeIndexEntry,
  updateIndexEntry,
} from "../conversationStorage";
import { createLogger } from "../../../platform/logger";
import { cleanupConversationResults } from "../sessionMemory";
import { shortId } from "../../../base/utils";
import {
  CHAT_STORAGE_KEY,
  CHAT_VERSION,
  chatStorage,
  isRecordHeld,
  migrateChat,
  releaseRecord,
  takeSetAsideConversations,
  type PersistedChat,
} from "../persistence";
import { isRecord, readIndexEntries } from "../records";
import { callService, service } from "../services";
import {
  DEFAULT_CONV_TITLE,
  type ContextCache,
  type Conversation,
  type ConversationIndexEntry,
  type Message,
} from "../types";
import { errorMessage } from "../../../base/errors";
import { setWorkspaceFor, storeEdits } from "./edits";
import { abortRun } from "./runStatus";
import type { ChatSlice, ChatStore, Draft } from "./state";
import { dropBuffered } from "./streaming";

const log = createLogger("chatStore");

/** An entry kept from web storage that the index file lacks survives a restart this long after its creation. */
const RECENT_ENTRY_MS = 60_000;
const MAX_LOADED = 5;

export interface CreateConversationOptions {
  scheduledTaskId?: string;
  triggerId?: string;
  imChannelId?: string;
  imPlatform?: string;
  projectId?: string;
  skipActivate?: boolean;
}

export interface IndexState {
  conversationIndex: Record<string, ConversationIndexEntry>;
  conversations: Record<string, Conversation>;
  activeConversationId: string | null;
  outputsRev: Record<string, number>;
}

export interface IndexActions {
  createConversation(workspacePath?: string | null, options?: CreateConversationOptions): string;
  startNewConversation(): void;
  switchConversation(id: string): Promise<void>;
  setConversationWorkspace(id: string, path: string | null): void;
  setConversationProject(id: string, projectId?: string | null): void;
  renameConversation(id: string, title: string): void;
  /**
   * Deletes the conversation. With `keepFiles` its folders stay on disk for
   * the caller to move or remove later (a deletion that may still be undone).
   */
  deleteConversation(id: string, options?: { keepFiles?: boolean }): void;
  loadConversation(id: string): Promise<void>;
  unloadOldConversations(): void;
  toggleMCPServer(id: string, serverName: string): void;
  setContextCache(id: string, cache: ContextCache): void;
  clearContextCache(id: string): void;
  setContextWarningLevel(id: string, level: number): void;
  setPendingProposalSignal(id: string, signal: Record<string, unknown> | null | undefined): void;
}

// ------------------------------------------------------------ module state

/** The store, once made: restoring reads and writes it after it exists. */
let store: Pick<StoreApi<ChatStore>, "getState" | "setState"> | null = null;
/** The index as web storage held it at start. */
let restoredIndex: Record<string, ConversationIndexEntry> = {};
/** The merge of the restored index with the index file, once started. */
let indexMerged: Promise<void> | null = null;

let switchSequence = 0;
const loading = new Map<string, Promise<void>>();

// ------------------------------------------------------------- the slice

export const createIndexSlice: ChatSlice<IndexState & IndexActions> = (set, get, api) => {
  store = api;
  const { writeEntry } = storeEdits(set, get);

  /** Changes a loaded conversation and its index entry alike, then writes the entry. */
  const changeBoth = (id: string, change: (target: Conversation | ConversationIndexEntry) => void) => {
    const state = get();
    if (!state.conversations[id] && !state.conversationIndex[id]) return;
    set((s: Draft) => {
      const loaded = s.conversations[id];
      const entry = s.conversationIndex[id];
      if (loaded) change(loaded);
      if (entry) change(entry);
    });
    writeEntry(id);
  };

  return {
    conversationIndex: {},
    conversations: {},
    activeConversationId: null,
    outputsRev: {},

    createConversation(workspacePath, options = {}) {
      const id = shortId();
      const now = Date.now();
      const projectId =
        options.projectId ??
        (workspacePath
          ? service("useProjectsStore", "joining the project of the folder")?.getState().getProjectByWorkspace(workspacePath)?.id
          : undefined);
      const entry: ConversationIndexEntry = {
        id,
        title: DEFAULT_CONV_TITLE,
        createdAt: now,
        updatedAt: now,
        messageCount: 0,
        workspacePath: workspacePath ?? null,
      };
      if (options.scheduledTaskId !== undefined) entry.scheduledTaskId = options.scheduledTaskId;
      if (options.triggerId !== undefined) entry.triggerId = options.triggerId;
      if (options.imChannelId !== undefined) {
        entry.imChannelId = options.imChannelId;
        if (options.imPlatform !== undefined) entry.imPlatform = options.imPlatform;
      }
      if (projectId !== undefined) entry.projectId = projectId;
      set((s: Draft) => {
        s.conversationIndex[id] = entry;
        s.conversations[id] = { ...entry, messages: [], status: "idle" };
        if (!options.skipActivate) s.activeConversationId = id;
      });
      writeEntry(id);
      if (!options.skipActivate && workspacePath) setWorkspaceFor(workspacePath);
      return id;
    },

    startNewConversation() {
      set({ activeConversationId: null });
      setWorkspaceFor(null);
    },

    async switchConversation(id) {
      const sequence = ++switchSequence;
      const state = get();
      if (!state.conversations[id]) {
        if (!state.conversationIndex[id]) return;
        await get().loadConversation(id);
      }
      if (sequence !== switchSequence) return;
      const now = get();
      if (!now.conversations[id] && !now.conversationIndex[id]) return;
      set({ activeConversationId: id });
      get().unloadOldConversations();
      const after = get();
      setWorkspaceFor(after.conversations[id]?.workspacePath ?? after.conversationIndex[id]?.workspacePath);
    },

    setConversationWorkspace(id, path) {
      changeBoth(id, (t) => {
        t.workspacePath = path;
      });
    },

    setConversationProject(id, projectId) {
      changeBoth(id, (t) => {
        if (projectId) t.projectId = projectId;
        else delete t.projectId;
      });
    },

    renameConversation(id, title) {
      changeBoth(id, (t) => {
        t.title = title;
      });
    },

    deleteConversation(id, options = {}) {
      const before = get();
      if (!before.conversations[id] && !before.conversationIndex[id]) return;
      const wasActive = before.activeConversationId === id;

      abortRun(id);
      dropBuffered(id);

      callService("todoStore", "clearing the to-do list", (t) => t.clearList(id));
      callService("clearQueuedInputs", "dropping queued input", (clear) => clear(id));
      callService("releaseSkillHooks", "releasing skill hooks", (release) => release(id));
      callService("useExecutionStore", "removing execution records", (e) => e.getState().clearConversation(id));
      callService("removeConversationBackgroundAgents", "stopping background sub-agents", (removeAgents) => {
        const running = removeAgents(id);
        const abort = service("abortSubagent", "aborting sub-agents");
        if (abort) for (const subagentId of running) abort(subagentId);
      });

      removeIndexEntry(id);
      if (!options.keepFiles) {
        void deleteConversationFiles(id);
        void cleanupConversationResults(id);
        callService("cleanupConversationOutputs", "deleting outputs", (cleanup) => cleanup(id));
      }
      callService("useIMChannelStore", "removing IM sessions", (im) => {
        const { sessions, removeSession } = im.getState();
        for (const session of Object.values(sessions)) if (session.conversationId === id) removeSession(session.key);
      });

      const successor = wasActive ? findNextActiveConversation(before.conversationIndex, id) : null;
      set((s: Draft) => {
        delete s.conversations[id];
        delete s.conversationIndex[id];
        delete s.outputsRev[id];
        if (wasActive) s.activeConversationId = successor;
      });
      callService("useNoticeBadgeStore", "clearing notice counts", (b) => b.getState().clear(id));

      if (successor) {
        if (!get().conversations[successor]) {
          get()
            .loadConversation(successor)
            .catch((error: unknown) => log.error("[chatStore] failed to load successor after delete:", error));
        }
        callService("useNoticeBadgeStore", "clearing notice counts", (b) => b.getState().clear(successor));
      }
      if (wasActive) setWorkspaceFor(successor ? get().conversationIndex[successor]?.workspacePath : null);
    },

    loadConversation(id) {
      const state = get();
      if (state.conversations[id] || !state.conversationIndex[id]) return Promise.resolve();
      const inFlight = loading.get(id);
      if (inFlight) return inFlight;
      const load = (async () => {
        let messages: Message[];
        try {
          messages = await loadMessages(id);
        } catch {
          messages = [];
        }
        const now = get();
        const entry = now.conversationIndex[id];
        // Loaded meanwhile (and perhaps changed), or deleted: leave it.
        if (now.conversations[id] || !entry) return;
        set((s: Draft) => {
          s.conversations[id] = { ...entry, messages, status: "idle" };
        });
      })().finally(() => loading.delete(id));
      loading.set(id, load);
      return load;
    },

    unloadOldConversations() {
      const { conversations, activeConversationId } = get();
      const ids = Object.keys(conversations);
      if (ids.length <= MAX_LOADED) return;
      const others = ids
        .filter((id) => id !== activeConversationId)
        .sort((a, b) => (conversations[b]?.updatedAt ?? 0) - (conversations[a]?.updatedAt ?? 0));
      const unload = others.slice(MAX_LOADED - 1).filter((id) => conversations[id]?.status !== "running");
      if (unload.length === 0) return;
      for (const id of unload) dropBuffered(id);
      set((s: Draft) => {
        for (const id of unload) delete s.conversations[id];
      });
    },

    toggleMCPServer(id, serverName) {
      if (!get().conversations[id]) return;
      set((s: Draft) => {
        const c = s.conversations[id];
        if (!c) return;
        const list = c.enabledMCPServers ?? [];
        const next = list.includes(serverName) ? list.filter((n) => n !== serverName) : [...list, serverName];
        if (next.length === 0) delete c.enabledMCPServers;
        else c.enabledMCPServers = next;
      });
    },

    setContextCache(id, cache) {
      if (!get().conversations[id]) return;
      set((s: Draft) => {
        const c = s.conversations[id];
        if (c) c.contextCache = cache;
      });
    },

    clearContextCache(id) {
      if (!get().conversations[id]) return;
      set((s: Draft) => {
        const c = s.conversations[id];
        if (c) delete c.contextCache;
      });
    },

    setContextWarningLevel(id, level) {
      if (!get().conversations[id]) return;
      set((s: Draft) => {
        const c = s.conversations[id];
        if (c) c.contextWarningLevel = level;
      });
    },

    setPendingProposalSignal(id, signal) {
      if (!get().conversations[id]) return;
      set((s: Draft) => {
        const c = s.conversations[id];
        if (!c) return;
        if (signal) c.pendingProposalSignal = signal;
        else delete c.pendingProposalSignal;
      });
    },
  };
};

// ------------------------------------------------------------- persistence

/**
 * Only the index is kept in web storage. Restoring it leaves nothing loaded
 * and nothing active, and starts the merge with the index file.
 */
export const indexPersistence: PersistOptions<ChatStore, PersistedChat> = {
  name: CHAT_STORAGE_KEY,
  version: CHAT_VERSION,
  storage: chatStorage,
  partialize: (s): PersistedChat => ({ conversationIndex: s.conversationIndex }),
  migrate: (persisted, version) => migrateChat(persisted, version) as unknown as ChatStore,
  merge: (persisted, current) => {
    const stored = isRecord(persisted) ? persisted.conversationIndex : undefined;
    const { entries } = readIndexEntries(stored);
    restoredIndex = entries;
    return { ...current, conversationIndex: entries, conversations: {}, activeConversationId: null };
  },
  onRehydrateStorage: () => () => {
    // Restoring runs while the store is being made; the files follow once it exists.
    indexMerged ??= Promise.resolve()
      .then(afterRestore)
      .catch((error: unknown) => log.warn(`the conversation index could not be read from its file: ${errorMessage(error)}`));
  },
};

// ------------------------------------------------------------- restore

/**
 * After the stored index is restored: conversations of an old record go to
 * the files one by one, then the index file is read and becomes the store's
 * index, with the entries from web storage that it lacks when they are at
 * most a minute old (all of them when index.json could not be used).
 */
async function afterRestore(): Promise<void> {
  const old = takeSetAsideConversations();
  let failed = 0;
  for (const conversation of old) {
    try {
      await migrateConversation(conversation);
    } catch (error) {
      failed++;
      log.error(`conversation ${conversation.id} of the old record could not be moved to its files: ${errorMessage(error)}`);
    }
  }
  if (isRecordHeld() && failed === 0) {
    releaseRecord();
    rewriteRecord();
  }

  const file = await loadIndex();
  const problem = getIndexProblem();
  const now = Date.now();
  const merged: Record<string, ConversationIndexEntry> = structuredClone(file.entries);
  const kept: ConversationIndexEntry[] = [];
  for (const [id, entry] of Object.entries(store!.getState().conversationIndex)) {
    if (merged[id]) continue;
    const createdSinceStart = !(id in restoredIndex);
    if (createdSinceStart || problem !== null || now - entry.createdAt < RECENT_ENTRY_MS) {
      merged[id] = structuredClone(entry);
      kept.push(entry);
    }
  }
  store!.setState({ conversationIndex: merged });
  // The index file learns of what it lacked, so the next start finds it there.
  for (const entry of kept) updateIndexEntry(entry);
}

/** Resolves when the store's index has been merged with the index file. */
export function whenIndexMerged(): Promise<void> {
  return indexMerged ?? Promise.resolve();
}

function rewriteRecord(): void {
  chatStorage.setItem(CHAT_STORAGE_KEY, {
    state: { conversationIndex: store!.getState().conversationIndex },
    version: CHAT_VERSION,
  });
}

/**
 * The conversation to show after deleting `id`: among the conversations of
 * the same scheduled task, trigger and project, newest first, the one just
 * newer than it, else the one just older, else none.
 */
export function findNextActiveConversation(
  index: Record<string, ConversationIndexEntry>,
  id: string,
): string | null {
  const target = index[id];
  if (!target) return null;
  const group = Object.values(index)
    .filter(
      (e) =>
        e.scheduledTaskId === target.scheduledTaskId && e.triggerId === target.triggerId && e.projectId === target.projectId,
    )
    .sort((a, b) => b.createdAt - a.createdAt);
  const at = group.findIndex((e) => e.id === id);
  return group[at - 1]?.id ?? group[at + 1]?.id ?? null;
}
