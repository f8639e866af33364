/**
 * Reading an outside server's answer as text: bounded while it is read (the
 * declared length is not trusted), and unpacked first when the server sent it
 * compressed (the host hands the body on as it arrived).
 */

import { readBoundedText } from "../../platform/nativeFetch";

const UNPACKED: Readonly<Record<string, CompressionFormat>> = { gzip: "gzip", "x-gzip": "gzip", deflate: "deflate" };

/** The body as text; a body larger than `limit` bytes (after unpacking) throws a RangeError naming `what`. */
export function readAnswerText(response: Response, limit: number, what: string): Promise<string> {
  const encoding = (response.headers.get("content-encoding") ?? "").trim().toLowerCase();
  const format = Object.hasOwn(UNPACKED, encoding) ? UNPACKED[encoding] : undefined;
  if (format === undefined || response.body === null || typeof DecompressionStream !== "function") {
    return readBoundedText(response, limit, what);
  }
  const unpacked = new Response(response.body.pipeThrough(new DecompressionStream(format)));
  return readBoundedText(unpacked, limit, what);
}
