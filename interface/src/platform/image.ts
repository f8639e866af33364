/** Media types by file extension, and image files as object URLs typed by their extension. */

import { readFile } from "./fs";

/** Image extensions (lower case, no dot) and their media types. */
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

/** Every file extension with a known media type: the images, then documents and text. */
export const FILE_MIME_TYPES: Readonly<Record<string, string>> = Object.freeze({
  ...IMAGE_MIME_TYPES,
  pdf: "application/pdf",
  docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  xlsx: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  pptx: "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  txt: "text/plain",
  md: "text/markdown",
  json: "application/json",
  csv: "text/csv",
});

/** The extension of a path's last component (after its last dot), in lower case; "" without one. */
export function fileExtension(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

function lookUp(table: Readonly<Record<string, string>>, path: string): string | undefined {
  const extension = fileExtension(path);
  return Object.hasOwn(table, extension) ? table[extension] : undefined;
}

/** The image media type of a path's extension; undefined where the extension names no image type. */
export function imageMediaTypeOf(path: string): string | undefined {
  return lookUp(IMAGE_MIME_TYPES, path);
}

/** The media type of any file by its extension (images, documents, text); undefined where none is known. */
export function fileMediaTypeOf(path: string): string | undefined {
  return lookUp(FILE_MIME_TYPES, path);
}

/**
 * The file extension an image of this media type is saved with (the first
 * extension of the table naming it; "image/jpg", a common misspelling, is
 * read as "image/jpeg"); undefined for a type that is not an image type.
 */
export function imageExtensionFor(mediaType: string): string | undefined {
  const type = mediaType.toLowerCase() === "image/jpg" ? "image/jpeg" : mediaType.toLowerCase();
  return Object.keys(IMAGE_MIME_TYPES).find((extension) => IMAGE_MIME_TYPES[extension] === type);
}

/**
 * Reads the whole file and returns an object URL of it. The caller owns the
 * URL and revokes it when the image leaves the screen (at once when it
 * arrives after its request was superseded). Only the extension decides the
 * type ("image/png" where it names none); the bytes are never inspected.
 */
export async function readImageAsObjectUrl(path: string): Promise<string> {
  const bytes = await readFile(path);
  const blob = new Blob([bytes as Uint8Array<ArrayBuffer>], { type: imageMediaTypeOf(path) ?? "image/png" });
  return URL.createObjectURL(blob);
}
