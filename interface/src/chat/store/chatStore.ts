/**
 * The conversation store: the index of every conversation, the conversations
 * loaded in memory with their messages, the active one, and the live status
 * of a running turn. Every change is one synchronous store update; changes
 * that last are handed to the conversation files in the background, and a
 * failure there is logged, never rolled back into the store. Only the index
 * is kept in web storage.
 */

import { create } from "zustand";
import { persist } from "zustand/middleware";
import { immer } from "zustand/middleware/immer";
import { clearCheckpoint } from "./checkpoint";
import {
  appendMessage,
  deleteConversationFiles,
  getIndexProblem,
  loadIndex,
  loadMessages,
  migrateConversation,
  removeIndexEntry,
  removeMessages,
  replaceMessageById,
  updateIndexEntry,
  updateLastMessage,
} from "./conversationStorage";
import { createLogger } from "../../platform/logger";
import { invoke } from "../../platform";
import { cleanupConversationResults } from "./sessionMemory";
import { shortId } from "../../base/utils";
import {
  CHAT_STORAGE_KEY,
  CHAT_VERSION,
  chatStorage,
  isRecordHeld,
  migrateChat,
  releaseRecord,
  takeSetAsideConversations,
  type PersistedChat,
} from "./persistence";
import {
  importedImagePaths,
  indexEntryOf,
  isRecord,
  readImportedMessage,
  readIndexEntries,
  textList,
  textOr,
  timeOr,
  type ImportLocalReferences,
} from "./records";
import { callService, offerConversationsProvider, service } from "./services";
import {
  DEFAULT_CONV_TITLE,
  type AgentStatus,
  type ContentBlock,
  type ContextCache,
  type Conversation,
  type ConversationIndexEntry,
  type ConversationStatus,
  type CurrentUsage,
  type Message,
  type MessageUsage,
  type ToolCallContextEntry,
} from "./types";

export * from "./types";
export type { ImportLocalReferences } from "./records";
export { provideChatServices, type ChatServices } from "./services";
export { CHAT_STORAGE_KEY, CHAT_VERSION } from "./persistence";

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

export interface ImportOptions {
  /**
   * Asked before an imported text may open a workspace folder or point image
   * blocks at local files. Without it, or when it answers false, those parts
   * are left out of the import.
   */
  confirmLocalReferences?: (references: ImportLocalReferences) => boolean | Promise<boolean>;
}

export interface ChatState {
  conversationIndex: Record<string, ConversationIndexEntry>;
  conversations: Record<string, Conversation>;
  activeConversationId: string | null;
  agentStatus: AgentStatus;
  currentTool: string | null;
  currentUsage: CurrentUsage | null;
  outputsRev: Record<string, number>;
  pendingInput: string | null;
  thinkingStartTime: number | null;
  activeAgentNames: string[];
}

export interface ChatActions {
  createConversation(workspacePath?: string | null, options?: CreateConversationOptions): string;
  startNewConversation(): void;
  switchConversation(id: string): Promise<void>;
  setConversationWorkspace(id: string, path: string | null): void;
  setConversationProject(id: string, projectId?: string | null): void;
  renameConversation(id: string, title: string): void;
  deleteConversation(id: string): void;
  loadConversation(id: string): Promise<void>;
  unloadOldConversations(): void;
  exportConversation(id: string): string | null;
  importConversation(text: string, options?: ImportOptions): Promise<string | null>;
  exportConversationForShare(id: string, options?: { tier?: string }): Promise<unknown>;
  setConversationStatus(id: string, status: ConversationStatus): void;
  clearCompletedStatus(id: string): void;
  toggleMCPServer(id: string, serverName: string): void;
  setContextCache(id: string, cache: ContextCache): void;
  clearContextCache(id: string): void;
  setContextWarningLevel(id: string, level: number): void;
  setPendingProposalSignal(id: string, signal: Record<string, unknown> | null | undefined): void;

  addMessage(id: string, message: Message): void;
  appendToLastMessage(id: string, text: string, messageId?: string): void;
  setLastMessageContent(id: string, content: string | ContentBlock[], messageId?: string): void;
  finishStreaming(id: string, messageId?: string): void;
  updateToolCall(
    id: string,
    messageId: string,
    toolCallId: string,
    result: string,
    resultContent?: ContentBlock[],
    isError?: boolean,
    hideScreenshot?: boolean,
  ): void;
  setToolCallNoticeCardAction(id: string, messageId: string, toolCallId: string, action: unknown): void;
  editMessage(id: string, messageId: string, text: string): void;
  deleteMessage(id: string, messageId: string): void;
  deleteMessagesFrom(id: string, messageId: string): void;
  deleteLoopMessages(id: string, loopId: string): void;
  /** `signature` is the service's signature of the thinking, sent back with it on later turns. */
  updateMessageThinking(id: string, thinking: string, messageId?: string, signature?: string): void;
  updateMessageThinkingDuration(id: string, seconds: number, messageId?: string): void;
  updateMessageUsage(id: string, usage: MessageUsage, messageId?: string): void;
  appendToolCallContext(id: string, loopId: string, entry: ToolCallContextEntry): void;
  setExecutionStepsSnapshot(id: string, loopId: string, steps: Array<Record<string, unknown>>): void;

  getAbortController(id: string): AbortController;
  clearAbortController(id: string): void;
  cancelStreaming(id: string): void;
  setAgentStatus(status: AgentStatus, currentTool?: string | null, agentName?: string): void;
  removeActiveAgent(name: string): void;
  setCurrentUsage(usage: CurrentUsage | null): void;
  setPendingInput(text: string | null): void;
}

export type ChatStore = ChatState & ChatActions;

// ------------------------------------------------------------ module state

/** The index as web storage held it at start. */
let restoredIndex: Record<string, ConversationIndexEntry> = {};
/** The merge of the restored index with the index file, once started. */
let indexMerged: Promise<void> | null = null;

const controllers = new Map<string, AbortController>();
const halted = new Set<string>();
let switchSequence = 0;
const loading = new Map<string, Promise<void>>();

export function isHalted(conversationId: string): boolean {
  return halted.has(conversationId);
}

export function clearHalt(conversationId: string): void {
  halted.delete(conversationId);
}

// -------------------------------------------------------------- helpers

type Draft = ChatState;

function messageIn(conversation: Conversation, messageId?: string): Message | undefined {
  if (messageId === undefined) return conversation.messages.at(-1);
  return conversation.messages.findLast((m) => m.id === messageId);
}

/** The message's text for the title: the text content, else the first text block. */
function titleSource(message: Message): string | undefined {
  if (typeof message.content === "string") return message.content;
  return message.content.find((b) => b.type === "text")?.text;
}

const ATTACHMENT_MARKER = /\[Attachment: `[^`]*`\]\s*/g;

/** The title a first user message gives, or null when it leaves nothing. */
function titleFrom(message: Message): string | null {
  const text = titleSource(message);
  if (text === undefined) return null;
  const cleaned = text.replace(ATTACHMENT_MARKER, "").trim();
  if (cleaned === "") return null;
  const chars = Array.from(cleaned);
  return chars.length > 30 ? `${chars.slice(0, 30).join("")}...` : cleaned;
}

/** Ends of runs are what end their checkpoints. */
const isEnd = (from: ConversationStatus | undefined, to: ConversationStatus) => from === "running" && to !== "running";

const describe = (error: unknown) => (error instanceof Error ? error.message : String(error));

// -------------------------------------------------------- streaming buffer

interface BufferedText {
  conversationId: string;
  /** null for the conversation's last message. */
  messageId: string | null;
  text: string;
}

const LAST = "__last__";
const tokenBuffer = new Map<string, BufferedText>();
let frameRequested = false;

function requestFrame(callback: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(callback);
  else setTimeout(callback, 16);
}

function applyBuffered(entries: BufferedText[]): void {
  if (entries.length === 0) return;
  useChatStore.setState((s: Draft) => {
    for (const entry of entries) {
      const conversation = s.conversations[entry.conversationId];
      if (!conversation) continue;
      const message = messageIn(conversation, entry.messageId ?? undefined);
      if (message && typeof message.content === "string") message.content += entry.text;
    }
  });
}

function takeBuffered(select: (entry: BufferedText) => boolean): BufferedText[] {
  const taken: BufferedText[] = [];
  for (const [key, entry] of tokenBuffer) {
    if (!select(entry)) continue;
    tokenBuffer.delete(key);
    taken.push(entry);
  }
  return taken;
}

/**
 * Applies buffered streaming text now: all of it; or that of one
 * conversation; or that of one message together with the conversation's
 * "last message" text.
 */
export function flushTokenBuffer(conversationId?: string, messageId?: string): void {
  if (conversationId === undefined) {
    applyBuffered(takeBuffered(() => true));
    return;
  }
  applyBuffered(
    takeBuffered(
      (e) =>
        e.conversationId === conversationId &&
        (messageId === undefined || e.messageId === messageId || e.messageId === null),
    ),
  );
}

function bufferText(conversationId: string, text: string, messageId?: string): void {
  const key = `${conversationId}::${messageId ?? LAST}`;
  const entry = tokenBuffer.get(key);
  if (entry) entry.text += text;
  else tokenBuffer.set(key, { conversationId, messageId: messageId ?? null, text });
  if (frameRequested) return;
  frameRequested = true;
  requestFrame(() => {
    frameRequested = false;
    flushTokenBuffer();
  });
}

function dropBuffered(conversationId: string): void {
  takeBuffered((e) => e.conversationId === conversationId);
}

// ------------------------------------------------------------- the store

export const useChatStore = create<ChatStore>()(
  persist(
    immer((set, get) => {
      /** Hands the conversation's current index entry to the index file. */
      const writeEntry = (id: string) => {
        const entry = get().conversationIndex[id];
        if (entry) updateIndexEntry(entry);
      };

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

      /** Changes a message of a loaded conversation; true when it was there. */
      const changeMessage = (id: string, messageId: string | undefined, change: (m: Message, c: Conversation) => void) => {
        const conversation = get().conversations[id];
        if (!conversation || !messageIn(conversation, messageId)) return false;
        set((s: Draft) => {
          const c = s.conversations[id];
          const m = c && messageIn(c, messageId);
          if (c && m) change(m, c);
        });
        return true;
      };

      const storedForm = (id: string, messageId?: string) => {
        const conversation = get().conversations[id];
        return conversation ? messageIn(conversation, messageId) : undefined;
      };

      /** After messages were removed: the entry follows, the file drops their lines. */
      const afterRemoval = (id: string, removedIds: string[]) => {
        const now = Date.now();
        set((s: Draft) => {
          const c = s.conversations[id];
          if (!c) return;
          c.updatedAt = now;
          delete c.contextCache;
          const entry = s.conversationIndex[id];
          if (entry) {
            entry.updatedAt = now;
            entry.messageCount = c.messages.length;
          }
        });
        writeEntry(id);
        void removeMessages(id, removedIds);
      };

      const setWorkspaceFor = (path: string | null | undefined) => {
        if (path) callService("useWorkspaceStore", "setting the workspace", (w) => w.getState().setWorkspace(path));
        else callService("useWorkspaceStore", "clearing the workspace", (w) => w.getState().clearWorkspace());
      };

      /** Adds an imported conversation, makes it active and writes it. */
      const addImported = (conversation: Conversation, afterWrite?: () => Promise<void>) => {
        set((s: Draft) => {
          s.conversations[conversation.id] = conversation;
          s.conversationIndex[conversation.id] = indexEntryOf(conversation);
          s.activeConversationId = conversation.id;
        });
        const written = get().conversations[conversation.id];
        if (!written) return;
        migrateConversation(written)
          .then(() => afterWrite?.())
          .catch((error: unknown) => log.warn(`imported conversation ${conversation.id} could not be written: ${describe(error)}`));
      };

      return {
        conversationIndex: {},
        conversations: {},
        activeConversationId: null,
        agentStatus: "idle",
        currentTool: null,
        currentUsage: null,
        outputsRev: {},
        pendingInput: null,
        thinkingStartTime: null,
        activeAgentNames: [],

        // ------------------------------------------------ conversations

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

        deleteConversation(id) {
          const before = get();
          if (!before.conversations[id] && !before.conversationIndex[id]) return;
          const wasActive = before.activeConversationId === id;

          controllers.get(id)?.abort();
          controllers.delete(id);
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

          void deleteConversationFiles(id);
          removeIndexEntry(id);
          void cleanupConversationResults(id);
          callService("cleanupConversationOutputs", "deleting outputs", (cleanup) => cleanup(id));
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

        exportConversation(id) {
          const conversation = get().conversations[id];
          return conversation ? JSON.stringify(conversation, null, 2) : null;
        },

        async importConversation(text, options = {}) {
          let parsed: unknown;
          try {
            parsed = JSON.parse(text);
          } catch {
            return null;
          }
          if (!isRecord(parsed)) return null;
          const isBundle = isRecord(parsed.schema) && parsed.schema.juxShareVersion === 1;
          const source = isBundle ? parsed.conversation : parsed;
          if (!Array.isArray(parsed.messages) || !isRecord(source)) return null;
          if (!isBundle && (parsed.id === undefined || parsed.id === null)) return null;

          const rawMessages: unknown[] = parsed.messages;
          const references: ImportLocalReferences = {
            workspacePath: !isBundle && typeof source.workspacePath === "string" && source.workspacePath !== "" ? source.workspacePath : null,
            imageFilePaths: importedImagePaths(rawMessages),
          };
          let allowLocal = false;
          if (references.workspacePath !== null || references.imageFilePaths.length > 0) {
            const confirm = options.confirmLocalReferences;
            if (confirm) {
              try {
                allowLocal = (await confirm(references)) === true;
              } catch {
                allowLocal = false;
              }
            }
            if (!allowLocal) log.info("import: the workspace folder and local image files of the imported text are left out");
          }

          const used = new Set<string>();
          const takeId = (wanted: unknown) => {
            let id = typeof wanted === "string" && wanted !== "" && !used.has(wanted) ? wanted : shortId();
            while (used.has(id)) id = shortId();
            used.add(id);
            return id;
          };
          const messages: Message[] = [];
          for (const raw of rawMessages) {
            const message = readImportedMessage(raw, allowLocal, takeId);
            if (message) messages.push(message);
          }

          const id = shortId();
          const now = Date.now();
          const title = textOr(source.title, DEFAULT_CONV_TITLE);
          const createdAt = timeOr(source.createdAt, now);
          const updatedAt = timeOr(source.updatedAt, createdAt);
          const base: Conversation = {
            id,
            title,
            createdAt,
            updatedAt,
            messageCount: messages.length,
            workspacePath: null,
            messages,
            status: "idle",
          };

          if (isBundle) {
            base.importedFrom = { schemaVersion: 1, importedAt: now };
            const attachments = parsed.attachments;
            const hasAttachments = isRecord(attachments) && Object.keys(attachments).length > 0;
            addImported(
              base,
              hasAttachments
                ? async () => {
                    const install = service("installSharedAttachments", "installing shared attachments");
                    if (!install) return;
                    await install(id, attachments);
                    set((s: Draft) => {
                      s.outputsRev[id] = (s.outputsRev[id] ?? 0) + 1;
                    });
                  }
                : undefined,
            );
            setWorkspaceFor(null);
            return id;
          }

          if (allowLocal && references.workspacePath !== null) base.workspacePath = references.workspacePath;
          for (const field of ["imChannelId", "imPlatform", "scheduledTaskId", "triggerId", "projectId"] as const) {
            const value = source[field];
            if (typeof value === "string") base[field] = value;
          }
          if (typeof source.readOnly === "boolean") base.readOnly = source.readOnly;
          const from = source.importedFrom;
          if (isRecord(from) && typeof from.schemaVersion === "number" && typeof from.importedAt === "number") {
            base.importedFrom = { schemaVersion: from.schemaVersion, importedAt: from.importedAt };
          }
          const activeSkills = textList(source.activeSkills);
          if (activeSkills) base.activeSkills = activeSkills;
          const servers = textList(source.enabledMCPServers);
          if (servers && servers.length > 0) base.enabledMCPServers = servers;
          if (isRecord(source.activeSkillArgs)) {
            const args: Record<string, string> = {};
            for (const [name, value] of Object.entries(source.activeSkillArgs)) if (typeof value === "string") args[name] = value;
            base.activeSkillArgs = args;
          }
          addImported(base);
          setWorkspaceFor(base.workspacePath);
          return id;
        },

        async exportConversationForShare(id, options = {}) {
          const state = get();
          if (!state.conversations[id] && !state.conversationIndex[id]) return null;
          await get().loadConversation(id);
          const conversation = get().conversations[id];
          if (!conversation) return null;
          const build = service("buildShareBundle", "building the share bundle");
          if (!build) throw new Error("share bundles are not available");
          return build(conversation, { tier: options.tier ?? "standard" });
        },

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

        // ----------------------------------------------------- messages

        addMessage(id, message) {
          const conversation = get().conversations[id];
          if (!conversation) return;
          const added = structuredClone(message);
          const now = Date.now();
          const title =
            conversation.title === DEFAULT_CONV_TITLE && added.role === "user" ? (titleFrom(added) ?? conversation.title) : conversation.title;
          set((s: Draft) => {
            const c = s.conversations[id];
            if (!c) return;
            c.messages.push(added);
            c.updatedAt = now;
            c.title = title;
            const entry = s.conversationIndex[id];
            if (entry) {
              entry.messageCount = c.messages.length;
              entry.updatedAt = now;
              entry.title = title;
            } else {
              s.conversationIndex[id] = indexEntryOf(c);
            }
          });
          appendMessage(id, added).catch(() => {});
          writeEntry(id);
          if (added.role === "user" && Array.isArray(added.content)) {
            for (const block of added.content) {
              if (block.type !== "image" || !block.filePath) continue;
              const path = block.filePath;
              callService("snapshotUserUpload", "snapshotting the attached image", (snapshot) =>
                snapshot(id, path, added.id, "image"),
              );
            }
          }
        },

        appendToLastMessage(id, text, messageId) {
          bufferText(id, text, messageId);
        },

        setLastMessageContent(id, content, messageId) {
          changeMessage(id, messageId, (m) => {
            m.content = content;
          });
        },

        finishStreaming(id, messageId) {
          const conversation = get().conversations[id];
          if (!conversation || !messageIn(conversation, messageId)) return;
          flushTokenBuffer(id, messageId);
          set((s: Draft) => {
            const c = s.conversations[id];
            const m = c && messageIn(c, messageId);
            if (m) m.isStreaming = false;
            s.agentStatus = "idle";
            s.currentTool = null;
          });
          const finished = storedForm(id, messageId);
          if (!finished) return;
          if (messageId !== undefined) void replaceMessageById(id, finished);
          else void updateLastMessage(id, finished);
        },

        updateToolCall(id, messageId, toolCallId, result, resultContent, isError, hideScreenshot) {
          const message = storedForm(id, messageId);
          if (!message?.toolCalls?.some((t) => t.id === toolCallId)) return;
          let noticeCard: Record<string, unknown> | undefined;
          if (result.trimStart().startsWith("{")) {
            try {
              const value: unknown = JSON.parse(result);
              if (isRecord(value) && isRecord(value.notice_card)) noticeCard = value.notice_card;
            } catch {
              // a plain text result
            }
          }
          changeMessage(id, messageId, (m) => {
            const call = m.toolCalls?.find((t) => t.id === toolCallId);
            if (!call) return;
            call.result = result;
            if (resultContent !== undefined) call.resultContent = resultContent;
            if (isError === true) call.isError = true;
            if (hideScreenshot !== undefined) call.hideScreenshot = hideScreenshot;
            call.isExecuting = false;
            if (noticeCard) call.noticeCard = noticeCard;
          });
          const updated = storedForm(id, messageId);
          if (updated) void replaceMessageById(id, updated);
        },

        setToolCallNoticeCardAction(id, messageId, toolCallId, action) {
          const message = storedForm(id, messageId);
          if (!message?.toolCalls?.some((t) => t.id === toolCallId)) return;
          changeMessage(id, messageId, (m) => {
            const call = m.toolCalls?.find((t) => t.id === toolCallId);
            if (call) call.noticeCardAction = action;
          });
          const updated = storedForm(id, messageId);
          if (updated) void replaceMessageById(id, updated);
        },

        editMessage(id, messageId, text) {
          const now = Date.now();
          const changed = changeMessage(id, messageId, (m, c) => {
            if (Array.isArray(m.content)) {
              const others = m.content.filter((b) => b.type !== "text");
              m.content = others.length > 0 ? [...others, { type: "text", text }] : text;
            } else {
              m.content = text;
            }
            c.updatedAt = now;
            delete c.contextCache;
          });
          if (!changed) return;
          set((s: Draft) => {
            const entry = s.conversationIndex[id];
            if (entry) entry.updatedAt = now;
          });
          writeEntry(id);
          const edited = storedForm(id, messageId);
          if (edited) void replaceMessageById(id, edited);
        },

        deleteMessage(id, messageId) {
          if (!storedForm(id, messageId)) return;
          set((s: Draft) => {
            const c = s.conversations[id];
            if (c) c.messages = c.messages.filter((m) => m.id !== messageId);
          });
          afterRemoval(id, [messageId]);
        },

        deleteMessagesFrom(id, messageId) {
          const conversation = get().conversations[id];
          const at = conversation ? conversation.messages.findIndex((m) => m.id === messageId) : -1;
          if (!conversation || at < 0) return;
          const removed = conversation.messages.slice(at).map((m) => m.id);
          set((s: Draft) => {
            const c = s.conversations[id];
            if (c) c.messages = c.messages.slice(0, at);
          });
          afterRemoval(id, removed);
        },

        deleteLoopMessages(id, loopId) {
          const conversation = get().conversations[id];
          if (!conversation) return;
          const removed = conversation.messages.filter((m) => m.loopId === loopId).map((m) => m.id);
          if (removed.length === 0) return;
          set((s: Draft) => {
            const c = s.conversations[id];
            if (c) c.messages = c.messages.filter((m) => m.loopId !== loopId);
          });
          afterRemoval(id, removed);
        },

        updateMessageThinking(id, thinking, messageId, signature) {
          changeMessage(id, messageId, (m) => {
            m.thinking = thinking;
            if (signature !== undefined) m.thinkingSignature = signature;
          });
        },

        updateMessageThinkingDuration(id, seconds, messageId) {
          changeMessage(id, messageId, (m) => {
            m.thinkingDuration = seconds;
          });
        },

        updateMessageUsage(id, usage, messageId) {
          changeMessage(id, messageId, (m) => {
            m.usage = { inputTokens: usage.inputTokens, outputTokens: usage.outputTokens };
          });
        },

        appendToolCallContext(id, loopId, entry) {
          const target = get().conversations[id]?.messages.findLast((m) => m.role === "assistant" && m.loopId === loopId);
          if (!target) return;
          changeMessage(id, target.id, (m) => {
            (m.toolCallsForContext ??= []).push(entry);
          });
        },

        setExecutionStepsSnapshot(id, loopId, steps) {
          const target = get().conversations[id]?.messages.findLast((m) => m.role === "assistant" && m.loopId === loopId);
          if (!target) return;
          changeMessage(id, target.id, (m) => {
            m.executionSteps = steps;
          });
        },

        // ----------------------------------------------------- live run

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
          const origin = (new Error().stack ?? "").split("\n").slice(0, 12).join("\n");
          log.error(`cancelStreaming(${id}) called from:\n${origin}`);
          log.warn("[abort-trace] cancelStreaming called", {
            conversationId: id,
            hadController: controller !== undefined,
            alreadyAborted: controller?.signal.aborted ?? false,
          });
          halted.add(id);
          controller?.abort();
          controllers.delete(id);

          callService("setComputerUseActive", "ending the computer-use session", (setActive) => setActive(false));
          invoke("hide_screen_border").catch(() => {});
          invoke("window_show").catch(() => {});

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
          set((s: Draft) => {
            s.agentStatus = status;
            s.currentTool = currentTool ?? null;
            if (agentName && status === "tool-calling" && !s.activeAgentNames.includes(agentName)) {
              s.activeAgentNames.push(agentName);
            }
            if (status === "thinking") s.thinkingStartTime = Date.now();
            if (status === "idle") {
              s.thinkingStartTime = null;
              s.activeAgentNames = [];
            }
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
    }),
    {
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
          .catch((error: unknown) => log.warn(`the conversation index could not be read from its file: ${describe(error)}`));
      },
    },
  ),
);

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
      log.error(`conversation ${conversation.id} of the old record could not be moved to its files: ${describe(error)}`);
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
  for (const [id, entry] of Object.entries(useChatStore.getState().conversationIndex)) {
    if (merged[id]) continue;
    const createdSinceStart = !(id in restoredIndex);
    if (createdSinceStart || problem !== null || now - entry.createdAt < RECENT_ENTRY_MS) {
      merged[id] = structuredClone(entry);
      kept.push(entry);
    }
  }
  useChatStore.setState({ conversationIndex: merged });
  // The index file learns of what it lacked, so the next start finds it there.
  for (const entry of kept) updateIndexEntry(entry);
}

/** Resolves when the store's index has been merged with the index file. */
export function whenIndexMerged(): Promise<void> {
  return indexMerged ?? Promise.resolve();
}

function rewriteRecord(): void {
  chatStorage.setItem(CHAT_STORAGE_KEY, {
    state: { conversationIndex: useChatStore.getState().conversationIndex },
    version: CHAT_VERSION,
  });
}

offerConversationsProvider(() => useChatStore.getState().conversations);

// ---------------------------------------------------------- other exports

/** The active conversation, or null. */
export function useActiveConversation(): Conversation | null {
  return useChatStore((s) => (s.activeConversationId ? (s.conversations[s.activeConversationId] ?? null) : null));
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
