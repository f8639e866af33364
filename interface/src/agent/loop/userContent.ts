/** The user message's content: its text, and the attached images saved into the conversation's outputs. */

import type { ContentBlock, ImageBlock, TextBlock } from "../../chat/store/types";
import { fromBase64 } from "../../platform/base64";
import { writeFile, mkdir } from "../../platform/fs";
import { joinPath } from "../../platform/paths";
import { imageExtensionFor } from "../../platform/image";
import { getSessionOutputDir } from "../../chat/store/sessionDir";

import { log } from "./shared";
import type { ImageAttachment } from "./types";

/** Saves the images into the conversation's outputs; a path per image, null where saving failed. */
export async function saveImageAttachments(conversationId: string, images: readonly ImageAttachment[]): Promise<Array<string | null>> {
  let folder: string | null = null;
  try {
    folder = joinPath(await getSessionOutputDir(conversationId), "images");
    await mkdir(folder, { recursive: true });
  } catch (error) {
    log.warn("the images folder could not be made", error);
    folder = null;
  }
  const stamp = new Date().toISOString().replace(/[:.]/g, "-");
  return Promise.all(
    images.map(async (image, index) => {
      if (folder === null) return null;
      const path = joinPath(folder, `${stamp}_${index}.${imageExtensionFor(image.mediaType) ?? "png"}`);
      try {
        await writeFile(path, fromBase64(image.data));
        return path;
      } catch (error) {
        log.warn("an attached image could not be saved", error);
        return null;
      }
    }),
  );
}

/** The user message's content: the clean text, or the images followed by the text. */
export async function buildUserContent(
  conversationId: string,
  cleanInput: string,
  images: readonly ImageAttachment[] | undefined,
): Promise<string | ContentBlock[]> {
  if (!images || images.length === 0) return cleanInput;
  const paths = await saveImageAttachments(conversationId, images);
  const blocks: ContentBlock[] = images.map((image, i): ImageBlock => {
    const block: ImageBlock = { type: "image", source: { type: "base64", media_type: image.mediaType, data: image.data } };
    const path = paths[i];
    if (path) block.filePath = path;
    return block;
  });
  if (cleanInput !== "") blocks.push({ type: "text", text: cleanInput } satisfies TextBlock);
  return blocks;
}
