// Checks and conversions of conversation records read from files, web
// storage and imported texts: what does not have the shape the store relies
// on is refused here, so it can never reach the store.

import {
  DEFAULT_CONV_TITLE,
  type ContentBlock,
  type ConversationIndexEntry,
  type ImageBlock,
  type Message,
} from "./types";

import { isRecord, type Rec } from "../../storage/storedRecords";

export { isRecord, type Rec };

const isText = (value: unknown): value is string => typeof value === "string";
const isTime = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

/** A parsed line of a messages file that the store can show; anything else counts as corrupt. */
export function isStoredMessage(value: unknown): value is Message {
  return (
    isRecord(value) &&
    isText(value.id) &&
    value.id !== "" &&
    (value.role === "user" || value.role === "assistant") &&
    (isText(value.content) || Array.isArray(value.content))
  );
}

const OPTIONAL_TEXT_FIELDS = ["imChannelId", "imPlatform", "scheduledTaskId", "triggerId", "projectId"] as const;

/** An index entry from a file or web storage, or null when it lacks what every entry has. */
export function readIndexEntry(key: string, value: unknown): ConversationIndexEntry | null {
  if (!isRecord(value)) return null;
  const id = isText(value.id) && value.id !== "" ? value.id : key;
  if (id !== key || id === "") return null;
  const now = Date.now();
  const entry: ConversationIndexEntry = {
    id,
    title: isText(value.title) ? value.title : DEFAULT_CONV_TITLE,
    createdAt: isTime(value.createdAt) ? value.createdAt : now,
    updatedAt: isTime(value.updatedAt) ? value.updatedAt : isTime(value.createdAt) ? value.createdAt : now,
    messageCount: isTime(value.messageCount) ? value.messageCount : 0,
    workspacePath: isText(value.workspacePath) ? value.workspacePath : null,
  };
  for (const field of OPTIONAL_TEXT_FIELDS) {
    const v = value[field];
    if (isText(v)) entry[field] = v;
  }
  if (typeof value.readOnly === "boolean") entry.readOnly = value.readOnly;
  const from = value.importedFrom;
  if (isRecord(from) && isTime(from.schemaVersion) && isTime(from.importedAt)) {
    entry.importedFrom = { schemaVersion: from.schemaVersion, importedAt: from.importedAt };
  }
  return entry;
}

/** Every entry of a map that passes `readIndexEntry`; the others are counted. */
export function readIndexEntries(value: unknown): { entries: Record<string, ConversationIndexEntry>; dropped: number } {
  const entries: Record<string, ConversationIndexEntry> = {};
  let dropped = 0;
  if (!isRecord(value)) return { entries, dropped };
  for (const [key, raw] of Object.entries(value)) {
    const entry = readIndexEntry(key, raw);
    if (entry) entries[key] = entry;
    else dropped++;
  }
  return { entries, dropped };
}

/** The index entry of a conversation. */
export function indexEntryOf(conversation: ConversationIndexEntry & { messages?: readonly unknown[] }): ConversationIndexEntry {
  const entry: ConversationIndexEntry = {
    id: conversation.id,
    title: conversation.title,
    createdAt: conversation.createdAt,
    updatedAt: conversation.updatedAt,
    messageCount: Array.isArray(conversation.messages) ? conversation.messages.length : conversation.messageCount,
    workspacePath: conversation.workspacePath ?? null,
  };
  for (const field of OPTIONAL_TEXT_FIELDS) {
    const v = conversation[field];
    if (v !== undefined) entry[field] = v;
  }
  if (conversation.readOnly !== undefined) entry.readOnly = conversation.readOnly;
  if (conversation.importedFrom !== undefined) entry.importedFrom = { ...conversation.importedFrom };
  return entry;
}

/**
 * The form a message is stored in: image data emptied (the file path stays),
 * no longer streaming. The message itself is not changed.
 */
export function sanitizeMessage(message: Message): Message {
  const out: Message = { ...message };
  if (out.isStreaming === true) out.isStreaming = false;
  if (Array.isArray(out.content)) {
    out.content = out.content.map((block) => {
      if (isRecord(block) && block.type === "image" && isRecord(block.source) && block.source.data) {
        return { ...block, source: { ...block.source, data: "" } } as ImageBlock;
      }
      return block;
    });
  }
  return out;
}

// ------------------------------------------------------------- imports

/** What an imported text asks for that reaches outside the conversation. */
export interface ImportLocalReferences {
  /** The workspace folder the conversation would open. */
  workspacePath: string | null;
  /** Local files that image blocks would be read from. */
  imageFilePaths: string[];
}

function readBlocks(value: unknown, keepFilePaths: boolean, paths: Set<string>): ContentBlock[] {
  if (!Array.isArray(value)) return [];
  const blocks: ContentBlock[] = [];
  for (const raw of value) {
    if (!isRecord(raw)) continue;
    if (raw.type === "text" && isText(raw.text)) {
      blocks.push({ type: "text", text: raw.text });
    } else if ((raw.type === "image" || raw.type === "document") && isRecord(raw.source)) {
      const source = {
        type: "base64" as const,
        media_type: isText(raw.source.media_type) ? raw.source.media_type : raw.type === "image" ? "image/png" : "application/octet-stream",
        data: isText(raw.source.data) ? raw.source.data : "",
      };
      if (raw.type === "document") {
        blocks.push({ type: "document", source });
        continue;
      }
      const block: ImageBlock = { type: "image", source };
      if (isText(raw.filePath) && raw.filePath !== "") {
        paths.add(raw.filePath);
        if (keepFilePaths) block.filePath = raw.filePath;
      }
      blocks.push(block);
    }
  }
  return blocks;
}

/** The image paths a message of an imported text points at. */
export function importedImagePaths(messages: unknown[]): string[] {
  const paths = new Set<string>();
  for (const raw of messages) {
    if (!isRecord(raw)) continue;
    readBlocks(raw.content, false, paths);
    if (Array.isArray(raw.toolCalls)) {
      for (const call of raw.toolCalls) if (isRecord(call)) readBlocks(call.resultContent, false, paths);
    }
    if (Array.isArray(raw.toolCallsForContext)) {
      for (const entry of raw.toolCallsForContext) if (isRecord(entry)) readBlocks(entry.resultContent, false, paths);
    }
  }
  return [...paths];
}

/**
 * A message of an imported text in the store's form, or null when it is no
 * message. Ids are made unique through `takeId`; streaming and executing
 * marks are cleared; image file paths stay only with `keepFilePaths`.
 */
export function readImportedMessage(
  raw: unknown,
  keepFilePaths: boolean,
  takeId: (wanted: unknown) => string,
): Message | null {
  if (!isRecord(raw)) return null;
  if (raw.role !== "user" && raw.role !== "assistant") return null;
  const unused = new Set<string>();
  const content = isText(raw.content) ? raw.content : readBlocks(raw.content, keepFilePaths, unused);
  const message: Message = {
    id: takeId(raw.id),
    role: raw.role,
    content,
    timestamp: isTime(raw.timestamp) ? raw.timestamp : Date.now(),
    isStreaming: false,
  };
  if (isText(raw.loopId)) message.loopId = raw.loopId;
  if (raw.isSystem === true) message.isSystem = true;
  if (isText(raw.thinking)) message.thinking = raw.thinking;
  if (isText(raw.thinkingSignature)) message.thinkingSignature = raw.thinkingSignature;
  if (isTime(raw.thinkingDuration)) message.thinkingDuration = raw.thinkingDuration;
  if (isRecord(raw.usage) && isTime(raw.usage.inputTokens) && isTime(raw.usage.outputTokens)) {
    message.usage = { inputTokens: raw.usage.inputTokens, outputTokens: raw.usage.outputTokens };
  }
  if (Array.isArray(raw.toolCalls)) {
    message.toolCalls = [];
    for (const call of raw.toolCalls) {
      if (!isRecord(call) || !isText(call.id) || !isText(call.name)) continue;
      const toolCall: NonNullable<Message["toolCalls"]>[number] = {
        id: call.id,
        name: call.name,
        input: isRecord(call.input) ? call.input : {},
        isExecuting: false,
        startTime: isTime(call.startTime) ? call.startTime : message.timestamp,
      };
      if (call.hidden === true) toolCall.hidden = true;
      if (isText(call.result)) toolCall.result = call.result;
      if (Array.isArray(call.resultContent)) toolCall.resultContent = readBlocks(call.resultContent, keepFilePaths, unused);
      if (typeof call.isError === "boolean") toolCall.isError = call.isError;
      if (typeof call.hideScreenshot === "boolean") toolCall.hideScreenshot = call.hideScreenshot;
      if (isRecord(call.noticeCard)) toolCall.noticeCard = call.noticeCard;
      if (call.noticeCardAction !== undefined) toolCall.noticeCardAction = call.noticeCardAction;
      message.toolCalls.push(toolCall);
    }
  }
  if (Array.isArray(raw.toolCallsForContext)) {
    message.toolCallsForContext = [];
    for (const entry of raw.toolCallsForContext) {
      if (!isRecord(entry) || !isText(entry.name) || !isText(entry.result)) continue;
      const record: NonNullable<Message["toolCallsForContext"]>[number] = {
        name: entry.name,
        input: entry.input ?? {},
        result: entry.result,
      };
      if (Array.isArray(entry.resultContent)) record.resultContent = readBlocks(entry.resultContent, keepFilePaths, unused);
      if (entry.isError === true) record.isError = true;
      message.toolCallsForContext.push(record);
    }
  }
  if (Array.isArray(raw.executionSteps)) message.executionSteps = raw.executionSteps.filter(isRecord);
  for (const field of ["skill", "delegateAgent"] as const) {
    const v = raw[field];
    if (isRecord(v) && isText(v.name)) message[field] = { name: v.name, description: isText(v.description) ? v.description : "" };
  }
  return message;
}

/** A text field of a record, or the fallback. */
export function textOr(value: unknown, fallback: string): string {
  return isText(value) ? value : fallback;
}

/** A time field of a record, or the fallback. */
export function timeOr(value: unknown, fallback: number): number {
  return isTime(value) ? value : fallback;
}

/** A list of texts, or undefined when the value is none. */
export function textList(value: unknown): string[] | undefined {
  return Array.isArray(value) && value.every(isText) ? [...value] : undefined;
}
