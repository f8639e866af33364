/**
 * Long tool results leave the conversation: a result over 8,192 characters is
 * written whole to conversations/<id>/results/<tool call id>.txt and stands
 * in the conversation as a short disk reference.
 */

import { exists, joinPath, mkdir, remove, writeTextFile } from "../../platform";
import { conversationFolder, inFileOrder, safeFileName } from "./sessionDir";

export const DISK_REF_PREFIX = "[session-memory:";
export const DISK_REF_SUFFIX = "]";

const OFFLOAD_THRESHOLD = 8192;
const PREVIEW_CHARS = 500;

export function shouldOffload(text: string): boolean {
  return text.length > OFFLOAD_THRESHOLD;
}

/** The three-line reference that stands for an offloaded result. */
export function createDiskRef(toolCallId: string, text: string): string {
  const shown = Math.min(PREVIEW_CHARS, text.length);
  const preview = text.length > PREVIEW_CHARS ? `${text.slice(0, PREVIEW_CHARS)}...` : text;
  return [
    `${DISK_REF_PREFIX}${toolCallId}${DISK_REF_SUFFIX}`,
    `[Full output: ${text.length} chars, showing first ${shown} chars]`,
    preview,
  ].join("\n");
}

/** conversations/<id>/results */
async function resultsFolder(conversationId: string): Promise<string> {
  return joinPath(await conversationFolder(conversationId), "results");
}

/** Where the full text of a tool call's result is kept (the id made safe as a file name). */
export async function resultFilePath(conversationId: string, toolCallId: string): Promise<string> {
  return joinPath(await resultsFolder(conversationId), `${safeFileName(toolCallId)}.txt`);
}

/** Writes the full text (replacing an earlier one) and returns its disk reference. */
export async function offloadResult(conversationId: string, toolCallId: string, text: string): Promise<string> {
  const path = await resultFilePath(conversationId, toolCallId);
  await inFileOrder(`result:${path}`, async () => {
    await mkdir(await resultsFolder(conversationId), { recursive: true });
    await writeTextFile(path, text);
  });
  return createDiskRef(toolCallId, text);
}

export interface ProcessedToolResult {
  stored: string;
  offloaded: boolean;
}

/** The form in which a finished tool call's result is kept; rejects when an offload write fails. */
export async function processToolResult(
  conversationId: string,
  toolCallId: string,
  text: string,
): Promise<ProcessedToolResult> {
  if (!shouldOffload(text)) return { stored: text, offloaded: false };
  return { stored: await offloadResult(conversationId, toolCallId, text), offloaded: true };
}

/** Removes the conversation's results folder when present; failures ignored. */
export async function cleanupConversationResults(conversationId: string): Promise<void> {
  try {
    const folder = await resultsFolder(conversationId);
    if (await exists(folder)) await remove(folder, { recursive: true });
  } catch {
    // left for the folder's deletion with the conversation
  }
}
