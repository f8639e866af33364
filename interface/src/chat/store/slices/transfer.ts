/**
 * Conversations as text: the export of one, the import of an exported
 * conversation or a share bundle, and the share bundle of one.
 */

import { migrateConversation } from "../conversationStorage";
import { createLogger } from "../../../platform/logger";
import { shortId } from "../../../base/utils";
import {
  importedImagePaths,
  indexEntryOf,
  isRecord,
  readImportedMessage,
  textList,
  textOr,
  timeOr,
  type ImportLocalReferences,
} from "../records";
import { service } from "../services";
import { DEFAULT_CONV_TITLE, type Conversation, type Message } from "../types";
import { errorMessage } from "../../../base/errors";
import { setWorkspaceFor } from "./edits";
import type { ChatSlice, Draft } from "./state";

const log = createLogger("chatStore");

export interface ImportOptions {
  /**
   * Asked before an imported text may open a workspace folder or point image
   * blocks at local files. Without it, or when it answers false, those parts
   * are left out of the import.
   */
  confirmLocalReferences?: (references: ImportLocalReferences) => boolean | Promise<boolean>;
  /** The id the imported conversation takes; a fresh one when absent or already in use. */
  id?: string;
}

export interface TransferActions {
  exportConversation(id: string): string | null;
  importConversation(text: string, options?: ImportOptions): Promise<string | null>;
  exportConversationForShare(id: string, options?: { tier?: string }): Promise<unknown>;
}

export const createTransferSlice: ChatSlice<TransferActions> = (set, get) => {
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
      .catch((error: unknown) => log.warn(`imported conversation ${conversation.id} could not be written: ${errorMessage(error)}`));
  };

  return {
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

      const wantedId = options.id;
      const taken = (candidate: string) => Boolean(get().conversations[candidate] || get().conversationIndex[candidate]);
      const id = wantedId && /^[0-9a-z]{1,64}$/.test(wantedId) && !taken(wantedId) ? wantedId : shortId();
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
  };
};
