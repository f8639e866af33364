/**
 * Share bundles: one JSON text with a conversation's messages, credentials
 * and home-folder paths redacted, and the files the assistant produced
 * embedded. Nothing goes in unchecked: a text file is embedded only after the
 * same redaction as the messages; a file that is not text (an image, a PDF)
 * cannot be checked for secrets and is left out with its name only, as are
 * the user's own uploads.
 */

import { toBase64 } from "../platform/base64";
import { fileMediaTypeOf } from "../platform/image";
import type { Conversation, Message } from "../chat/store/types";
import { normaliseFilePath, outputSnapshots, type OutputSnapshotEntry, type OutputSnapshots } from "./outputSnapshots";
import { redactText, redactValue } from "./redaction";

export const SHARE_SCHEMA_VERSION = 1;
/** A file above this is not embedded. */
export const MAX_EMBED_BYTES = 5 * 1024 * 1024;
/** Embedded attachments together stay within this. */
export const MAX_EMBED_TOTAL_BYTES = 50 * 1024 * 1024;

export type AttachmentSkipReason =
  | "user-upload-excluded"
  | "snapshot-unavailable"
  | "oversized"
  | "budget-exceeded"
  | "missing"
  | "binary-unchecked";

export interface ShareAttachment {
  basename: string;
  originalPath: string;
  source: string;
  sizeBytes: number;
  mediaType?: string;
  data?: string;
  skipReason?: AttachmentSkipReason;
  /** Redactions made in an embedded text file. */
  redactionCount?: number;
}

export interface ShareBundle {
  schema: { juxShareVersion: 1; tier: string; exportedAt: number };
  conversation: { id: string; title: string; createdAt: number; updatedAt: number };
  messages: Message[];
  attachments: Record<string, ShareAttachment>;
  stats: { redactionCount: number; attachmentCount: number; embeddedCount: number; sizeBytes: number };
}

/** The bytes as text when they are UTF-8 without NUL characters; null for anything else. */
export function asCheckableText(bytes: Uint8Array): string | null {
  if (bytes.includes(0)) return null;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

export function serializeShareBundle(bundle: ShareBundle): string {
  return JSON.stringify(bundle);
}

export interface BuildOptions {
  tier?: string;
  snapshots?: OutputSnapshots;
}

export async function buildShareBundle(conversation: Conversation, options: BuildOptions = {}): Promise<ShareBundle> {
  const tier = options.tier ?? "standard";
  const snapshots = options.snapshots ?? outputSnapshots;
  const entries = await snapshots.listSnapshots(conversation.id);
  const byPath = new Map<string, OutputSnapshotEntry>();
  for (const entry of entries) byPath.set(entry.originalPath, entry);
  const excludesUploads = tier === "standard";

  let redactionCount = 0;
  const redact = <T>(value: T): T => {
    const out = redactValue(value);
    redactionCount += out.count;
    return out.value;
  };

  const messages: Message[] = [];
  for (const original of conversation.messages ?? []) {
    if (original.isSystem) continue;
    const copy = structuredClone(original) as Message & Record<string, unknown>;
    copy.isStreaming = false;
    const out: Record<string, unknown> = {};
    for (const [field, value] of Object.entries(copy)) {
      if (field === "content") continue;
      if (field === "toolCalls" && Array.isArray(value)) {
        out.toolCalls = value.map((call: Record<string, unknown>) => {
          const { input, result, ...rest } = call;
          const cleaned: Record<string, unknown> = { ...redact(rest), input: redact(input), isExecuting: false };
          if (result !== undefined) cleaned.result = redact(result);
          return cleaned;
        });
        continue;
      }
      out[field] = field === "id" || field === "role" || field === "timestamp" ? value : redact(value);
    }
    const content = copy.content as unknown;
    if (typeof content === "string") out.content = redact(content);
    else if (Array.isArray(content)) {
      const blocks: unknown[] = [];
      for (const block of content as Array<Record<string, unknown>>) {
        if (block.type === "text") blocks.push({ ...block, text: redact(block.text) });
        else if (block.type === "image") {
          // Image data is never embedded: a picture cannot be checked for secrets.
          const source = (block.source ?? {}) as Record<string, unknown>;
          const image: Record<string, unknown> = { ...block, source: { ...source, data: "" } };
          if (typeof block.filePath === "string") image.filePath = redactText(await normaliseFilePath(block.filePath)).value;
          blocks.push(image);
        } else {
          // Documents travel as they are: the user sent them and their bytes are not text.
          blocks.push(block);
        }
      }
      out.content = blocks;
    } else out.content = content;
    messages.push(out as unknown as Message);
  }

  const attachments: Record<string, ShareAttachment> = {};
  let total = 0;
  for (const entry of entries) {
    const shownPath = redactText(entry.originalPath).value;
    const attachment: ShareAttachment = {
      basename: entry.basename,
      originalPath: shownPath,
      source: entry.source,
      sizeBytes: entry.size,
    };
    attachments[shownPath] = attachment;
    if (excludesUploads && entry.source === "user-upload") {
      attachment.skipReason = "user-upload-excluded";
      continue;
    }
    if (!entry.snapshotRelPath) {
      attachment.skipReason = "snapshot-unavailable";
      continue;
    }
    if (entry.size > MAX_EMBED_BYTES) {
      attachment.skipReason = "oversized";
      continue;
    }
    if (total + entry.size > MAX_EMBED_TOTAL_BYTES) {
      attachment.skipReason = "budget-exceeded";
      continue;
    }
    const bytes = await snapshots.readSnapshotBytes(conversation.id, entry.snapshotRelPath);
    if (!bytes) {
      attachment.skipReason = "missing";
      continue;
    }
    const text = asCheckableText(bytes);
    if (text === null) {
      attachment.skipReason = "binary-unchecked";
      continue;
    }
    const cleaned = redactText(text);
    const cleanedBytes = new TextEncoder().encode(cleaned.value);
    attachment.sizeBytes = cleanedBytes.length;
    attachment.mediaType = fileMediaTypeOf(entry.basename) ?? "text/plain";
    attachment.data = toBase64(cleanedBytes);
    attachment.redactionCount = cleaned.count;
    total += cleanedBytes.length;
  }

  const bundle: ShareBundle = {
    schema: { juxShareVersion: SHARE_SCHEMA_VERSION, tier, exportedAt: Date.now() },
    conversation: {
      id: conversation.id,
      title: redactText(conversation.title ?? "").value,
      createdAt: conversation.createdAt,
      updatedAt: conversation.updatedAt,
    },
    messages,
    attachments,
    stats: {
      redactionCount,
      attachmentCount: Object.keys(attachments).length,
      embeddedCount: Object.values(attachments).filter((a) => a.data !== undefined).length,
      sizeBytes: 0,
    },
  };
  try {
    bundle.stats.sizeBytes = serializeShareBundle(bundle).length;
  } catch {
    bundle.stats.sizeBytes = 0;
  }
  return bundle;
}
