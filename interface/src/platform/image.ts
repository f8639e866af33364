/** Image files as object URLs, typed by their extension. */

import { readFile } from "./fs";

export const IMAGE_MIME_TYPES: Readonly<Record<string, string>> = Object.freeze({
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  svg: "image/svg+xml",
  webp: "image/webp",
  bmp: "image/bmp",
  ico: "image/x-icon",
});

/** The MIME type for a path's extension (the text after its last dot); "image/png" without a row. */
function imageMimeType(path: string): string {
  const extension = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  return Object.hasOwn(IMAGE_MIME_TYPES, extension) ? IMAGE_MIME_TYPES[extension]! : "image/png";
}

/**
 * Reads the whole file and returns an object URL of it. The caller owns the
 * URL and revokes it when the image leaves the screen (at once when it
 * arrives after its request was superseded). Only the extension decides the
 * type; the bytes are never inspected.
 */
export async function readImageAsObjectUrl(path: string): Promise<string> {
  const bytes = await readFile(path);
  const blob = new Blob([bytes as Uint8Array<ArrayBuffer>], { type: imageMimeType(path) });
  return URL.createObjectURL(blob);
}
