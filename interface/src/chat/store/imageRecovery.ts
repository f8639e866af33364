/**
 * Image data never goes to the message files; for a model that accepts
 * images it is read back from the saved image files just before the call.
 * Up to 100 decoded images are kept in memory.
 */

import { putBounded } from "../../base/utils";
import { createLogger } from "../../platform/logger";
import { imageMediaTypeOf, readFile } from "../../platform";
import type { ContentBlock, ImageBlock, Message } from "./types";
import { toBase64 } from "../../platform/base64";

const log = createLogger("imageRecovery");

const CACHE_LIMIT = 100;

interface CachedImage {
  mediaType: string;
  data: string;
}

/** Path to image; the first entry inserted is dropped first. */
const cache = new Map<string, CachedImage>();

function needsData(block: ContentBlock): block is ImageBlock & { filePath: string } {
  return block.type === "image" && !block.source.data && typeof block.filePath === "string" && block.filePath !== "";
}

async function imageOf(path: string): Promise<CachedImage | null> {
  const cached = cache.get(path);
  if (cached) return cached;
  try {
    const image = { mediaType: imageMediaTypeOf(path) ?? "image/png", data: toBase64(await readFile(path)) };
    putBounded(cache, path, image, CACHE_LIMIT);
    return image;
  } catch (error) {
    log.warn(`Failed to read ${path}:`, error);
    return null;
  }
}

/** The messages with the data of their saved images filled in; others pass unchanged. */
export async function restoreImagesForMessages(messages: Message[]): Promise<Message[]> {
  return Promise.all(
    messages.map(async (message) => {
      if (!Array.isArray(message.content) || !message.content.some(needsData)) return message;
      const content = await Promise.all(
        message.content.map(async (block) => {
          if (!needsData(block)) return block;
          const image = await imageOf(block.filePath);
          if (!image) return block;
          return { ...block, source: { type: "base64", media_type: image.mediaType, data: image.data } } as ImageBlock;
        }),
      );
      return { ...message, content };
    }),
  );
}
