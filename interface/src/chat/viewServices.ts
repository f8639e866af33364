/**
 * What the conversation screen's Markdown asks of the output snapshots: a
 * code block that the user saved to a file is recorded as an output of the
 * active conversation. The start-up wiring hands the snapshot module's side
 * in (`provideChatViewServices`) once that module is built; until then the
 * save is simply not recorded.
 */

import { builtIn, createServiceSlots } from "../base/serviceSlots";

export interface ChatViewServices {
  /** Output snapshots: records a saved code block (language "text" when none). */
  snapshotCodeBlockSave(conversationId: string, path: string, language: string): Promise<unknown> | unknown;
}

const slots = createServiceSlots<ChatViewServices>("chatView", {
  snapshotCodeBlockSave: builtIn("sharing/outputSnapshots"),
});

export const provideChatViewServices = slots.provide;
export const chatViewService = slots.service;
export const peekChatViewService = slots.peek;
/** Forgets every service handed in (tests). */
export const resetChatViewServices = slots.reset;

/** Records a code block saved to `path`; a failure is logged and goes no further. */
export function recordCodeBlockSave(conversationId: string, path: string, language?: string): void {
  slots.callService("snapshotCodeBlockSave", "recording the saved code block", (snapshot) =>
    snapshot(conversationId, path, language || "text"),
  );
}
