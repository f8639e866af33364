/**
 * How the user's actions in the chat view become agent runs: sending,
 * editing a sent message, regenerating an answer, retrying a failed run,
 * stopping, input that arrives while a run goes on, and the entry point
 * through which other pages open a chat with a prepared text. The loop
 * stores the user message itself, so each action first removes what the new
 * run replaces.
 */

import type { ImageAttachment } from "../agent/agentLoop";
import { buildUserContent } from "../agent/loop/userContent";
import { useChatStore } from "./store/chatStore";
import type { ContentBlock, ImageBlock, Message } from "./store/types";
import { restoreImagesForMessages } from "./store/imageRecovery";
import { createLogger } from "../platform/logger";
import { getActiveApiKey, providerRequiresApiKey, useSettingsStore } from "../settings/settingsStore";
import { queueComposerInput } from "../tools/queuedInput";
import { formatMessage, getStrings } from "../i18n";
import { useToastStore } from "../toasts/toastStore";
import { modelButtonLabel } from "./composerInput";

const log = createLogger("sending");

export interface SendOptions {
  /** Pins the message list to its end before the run starts. */
  resetToBottom?: () => void;
}

// The agent loop and all it calls load with the first run, not with the first screen.
const agentLoop = () => import("../agent/agentLoop");

function runQuietly(conversationId: string, text: string, images: ImageAttachment[] | undefined, withOptions: boolean): Promise<void> {
  const run = agentLoop().then(({ runAgentLoop }) =>
    withOptions ? runAgentLoop(conversationId, text, images ? { images } : {}) : runAgentLoop(conversationId, text),
  );
  // The loop reports its own failures as messages; a throw is only logged.
  return run.then(
    () => undefined,
    (error: unknown) => log.warn("the agent run failed:", error),
  );
}

/** Whether the active provider needs a key and has none. */
export function isApiKeyMissing(): boolean {
  const settings = useSettingsStore.getState();
  return providerRequiresApiKey(settings) && getActiveApiKey(settings).trim() === "";
}

/**
 * The chat view's send. Without a key for a provider that needs one it opens
 * the settings on "ai-services" with a toast saying which model lacks a key
 * (the page changing under the user's hand would otherwise go unexplained),
 * sends nothing and answers false at once (the composer then keeps its input). Otherwise it answers the run, started in
 * the active conversation, or in a new one for `workspacePath` when none is
 * active (collapsing an open sidebar).
 */
export function sendMessage(
  text: string,
  images?: ImageAttachment[],
  workspacePath?: string | null,
  options: SendOptions = {},
): Promise<void> | false {
  const settings = useSettingsStore.getState();
  if (isApiKeyMissing()) {
    const title = formatMessage(getStrings().chat.modelNeedsKey, { model: modelButtonLabel(settings) });
    useToastStore.getState().addToast({ type: "warning", title });
    settings.openSystemSettings("ai-services");
    return false;
  }
  const chat = useChatStore.getState();
  let conversationId = chat.activeConversationId;
  if (!conversationId) {
    conversationId = chat.createConversation(workspacePath || null);
    if (!useSettingsStore.getState().sidebarCollapsed) useSettingsStore.getState().toggleSidebar();
  }
  options.resetToBottom?.();
  return runQuietly(conversationId, text, images && images.length > 0 ? images : undefined, true);
}

/**
 * Input sent while the conversation's run goes on: queued for that run and
 * shown at once as a user message of that conversation's own run, with its
 * images. Text-only input goes the composer's usual way.
 */
export async function queueRunningInput(conversationId: string, text: string, images?: readonly ImageAttachment[]): Promise<void> {
  if (!images || images.length === 0) {
    queueComposerInput(conversationId, text);
    return;
  }
  const trimmed = text.trim();
  if (trimmed === "") return;
  const content = await buildUserContent(conversationId, trimmed, images);
  queueComposerInput(conversationId, trimmed, typeof content === "string" ? undefined : content);
}

// ------------------------------------------------------------ resending

function textOf(content: string | ContentBlock[]): string {
  if (typeof content === "string") return content;
  return content
    .filter((b): b is Extract<ContentBlock, { type: "text" }> => b.type === "text")
    .map((b) => b.text)
    .join("\n");
}

/**
 * The text to run again: the message's text led by the skill or agent it was
 * routed to (the stored text no longer carries the "/name" or "@name").
 */
function resendText(message: Message, text: string): string {
  const lead = message.skill ? `/${message.skill.name}` : message.delegateAgent ? `@${message.delegateAgent.name}` : null;
  if (lead === null) return text;
  if (text === lead || text.startsWith(`${lead} `)) return text;
  return text.trim() === "" ? lead : `${lead} ${text}`;
}

/**
 * The message's images as attachments, in the order of its image blocks,
 * their data read back from the saved files when the message holds none.
 * `idOf` names each by its position among the image blocks.
 */
async function imagesOf(message: Message, idOf: (index: number) => string): Promise<ImageAttachment[]> {
  if (!Array.isArray(message.content) || !message.content.some((b) => b.type === "image")) return [];
  const [restored] = await restoreImagesForMessages([message]);
  const blocks = (Array.isArray(restored?.content) ? restored.content : message.content).filter(
    (b): b is ImageBlock => b.type === "image",
  );
  const images: ImageAttachment[] = [];
  blocks.forEach((block, index) => {
    if (!block.source.data) {
      log.warn("an image of the message could not be read back; it is left out");
      return;
    }
    images.push({ id: idOf(index), data: block.source.data, mediaType: block.source.media_type });
  });
  return images;
}

function messagesOf(conversationId: string): Message[] {
  return useChatStore.getState().conversations[conversationId]?.messages ?? [];
}

/**
 * Resends a user message with new text (the caller closes its editor first):
 * the message and everything after it are removed and a run starts with the
 * text and the message's images.
 */
export async function editAndResend(conversationId: string, messageId: string, text: string): Promise<void> {
  const message = messagesOf(conversationId).find((m) => m.id === messageId);
  if (!message) return;
  const now = Date.now();
  const images = await imagesOf(message, (i) => `edit-${now}-${i}`);
  useChatStore.getState().deleteMessagesFrom(conversationId, messageId);
  await runQuietly(conversationId, resendText(message, text), images.length > 0 ? images : undefined, images.length > 0);
}

/** The user message that started the run of an assistant message, or null. */
export function userMessageOfRun(messages: readonly Message[], assistantMessageId: string): Message | null {
  const position = messages.findIndex((m) => m.id === assistantMessageId);
  if (position < 0) return null;
  const loopId = messages[position]!.loopId;
  if (loopId) {
    const sameRun = messages.find((m) => m.role === "user" && !m.isSystem && m.loopId === loopId);
    if (sameRun) return sameRun;
  }
  for (let i = position - 1; i >= 0; i--) {
    const m = messages[i]!;
    if (m.role === "user" && !m.isSystem) return m;
  }
  return null;
}

/** Runs the user message of an answer again, from that message on. */
export async function regenerate(conversationId: string, assistantMessageId: string): Promise<void> {
  const user = userMessageOfRun(messagesOf(conversationId), assistantMessageId);
  if (!user) return;
  const now = Date.now();
  const images = await imagesOf(user, (i) => `regen-${now}-${i}`);
  useChatStore.getState().deleteMessagesFrom(conversationId, user.id);
  await runQuietly(conversationId, resendText(user, textOf(user.content)), images.length > 0 ? images : undefined, images.length > 0);
}

/** Runs a failed turn group's user message again, from that message on. */
export async function retryRun(conversationId: string | null | undefined, userMessage: Message | null | undefined): Promise<void> {
  if (!conversationId || !userMessage) return;
  const images = await imagesOf(userMessage, (i) => `retry-${i}`);
  useChatStore.getState().deleteMessagesFrom(conversationId, userMessage.id);
  await runQuietly(conversationId, resendText(userMessage, textOf(userMessage.content)), images.length > 0 ? images : undefined, true);
}

/** Stops the conversation's run. */
export function stopRun(conversationId: string): void {
  useChatStore.getState().cancelStreaming(conversationId);
}

/**
 * Opens an empty chat whose composer holds the text; nothing is sent until
 * the user sends.
 */
export function startChatWithPrompt(text: string): void {
  useChatStore.getState().startNewConversation();
  useSettingsStore.getState().setViewMode("chat");
  useChatStore.getState().setPendingInput(text);
}
