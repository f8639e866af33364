// Gzipped tarballs (npm packages): a gunzip that stops at a size limit, so a
// gzip bomb never fills memory, and a tar reader that returns the regular
// files with their whole paths (ustar prefix, GNU long names, PAX paths).

import { Gunzip } from "fflate";

export interface TarEntry {
  path: string;
  data: Uint8Array;
  /** The header's mode field (permission bits and more); 0 when it is no octal number. */
  mode: number;
}

export class ExtractError extends Error {
  override readonly name = "ExtractError";
  constructor(
    message: string,
    readonly code: string = "EXTRACT_FAILED",
  ) {
    super(message);
  }
}

export interface ParseTarOptions {
  /** Entries (of any type but the headers describing another) allowed before the archive is refused. */
  maxEntries?: number;
}

const BLOCK = 512;
/** Headers that describe the entry after them (or the whole archive) instead of being one. */
const META_TYPES: ReadonlySet<string> = new Set(["L", "K", "x", "g"]);
/** Compressed bytes fed at a time: one step inflates at most about a thousand times this. */
const GUNZIP_CHUNK = 16_384;

const megabytes = (bytes: number) => `${Math.round(bytes / 1_048_576)}MB`;

/** The gunzipped bytes; ExtractError when the data is not gzip or unpacks beyond `limit` bytes. */
export function gunzipBounded(bytes: Uint8Array, limit: number): Uint8Array {
  const chunks: Uint8Array[] = [];
  let total = 0;
  const gunzip = new Gunzip((chunk) => {
    total += chunk.length;
    if (total > limit) throw new ExtractError(`Package unpacks beyond ${megabytes(limit)} limit`);
    chunks.push(chunk);
  });
  try {
    for (let at = 0; at < bytes.length; at += GUNZIP_CHUNK) {
      const end = Math.min(at + GUNZIP_CHUNK, bytes.length);
      gunzip.push(bytes.subarray(at, end), end === bytes.length);
    }
    if (bytes.length === 0) throw new Error("empty");
  } catch (error) {
    if (error instanceof ExtractError) throw error;
    throw new ExtractError("Failed to decompress .tgz file");
  }
  const out = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    out.set(chunk, offset);
    offset += chunk.length;
  }
  return out;
}

const decoder = new TextDecoder();

/** UTF-8 up to the first zero byte. */
function text(bytes: Uint8Array): string {
  const zero = bytes.indexOf(0);
  return decoder.decode(zero === -1 ? bytes : bytes.subarray(0, zero));
}

/** A numeric field (size, mode) as octal digits; anything else (base-256 included) is 0. */
function octalField(field: Uint8Array): number {
  const digits = decoder.decode(field).replace(/\0/g, "").trim();
  return /^[0-7]+$/.test(digits) ? parseInt(digits, 8) : 0;
}

/** The path keys of a PAX header's records ("len key=value\n"); a malformed record ends the list. */
function paxRecords(data: Uint8Array): Map<string, string> {
  const records = new Map<string, string>();
  let at = 0;
  while (at < data.length) {
    const space = data.indexOf(0x20, at);
    if (space === -1) break;
    const length = Number(decoder.decode(data.subarray(at, space)));
    if (!Number.isInteger(length) || length <= space - at + 1 || at + length > data.length) break;
    const record = decoder.decode(data.subarray(space + 1, at + length - 1));
    const equals = record.indexOf("=");
    if (equals > 0) records.set(record.slice(0, equals), record.slice(equals + 1));
    at += length;
  }
  return records;
}

function isZeroBlock(block: Uint8Array): boolean {
  return block.every((byte) => byte === 0);
}

/** The header's own path: the ustar prefix, a slash and the name; old GNU headers keep other data where the prefix goes. */
function headerPath(header: Uint8Array): string {
  const name = text(header.subarray(0, 100)).trim();
  const oldGnu = text(header.subarray(257, 265)) === "ustar  ";
  const prefix = oldGnu ? "" : text(header.subarray(345, 500)).trim();
  return prefix === "" ? name : `${prefix}/${name}`;
}

/**
 * The regular files of a tar archive, in archive order. Directories, links
 * and other entry types are skipped with their data; a long name (GNU "L")
 * or a PAX "path" names the entry that follows; a truncated archive ends at
 * its last whole entry. The data are views into `bytes`, not copies, so the
 * archive is held in memory once. ExtractError with code "ARCHIVE_TOO_LARGE"
 * past `maxEntries` entries.
 */
export function parseTar(bytes: Uint8Array, options: ParseTarOptions = {}): TarEntry[] {
  const maxEntries = options.maxEntries ?? Infinity;
  let count = 0;
  const entries: TarEntry[] = [];
  let longPath: string | null = null;
  let paxSize: number | null = null;
  let at = 0;
  while (bytes.length - at >= BLOCK) {
    const header = bytes.subarray(at, at + BLOCK);
    if (isZeroBlock(header)) break;
    const type = header[156]!;
    const flag = String.fromCharCode(type);
    const meta = META_TYPES.has(flag);
    // A PAX size belongs to the entry the PAX header describes, never to another header.
    const size = (meta ? null : paxSize) ?? octalField(header.subarray(124, 136));
    const dataStart = at + BLOCK;
    if (dataStart + size > bytes.length) break;
    const data = bytes.subarray(dataStart, dataStart + size);
    at = dataStart + Math.ceil(size / BLOCK) * BLOCK;

    if (flag === "L") {
      longPath = text(data);
      continue;
    }
    if (flag === "x") {
      const records = paxRecords(data);
      const path = records.get("path");
      if (path !== undefined) longPath = path;
      const paxSizeText = records.get("size");
      paxSize = paxSizeText !== undefined && /^\d+$/.test(paxSizeText) ? Number(paxSizeText) : null;
      continue;
    }
    if (flag === "K" || flag === "g") continue;
    if (++count > maxEntries) {
      throw new ExtractError(`Archive holds more than ${maxEntries} files`, "ARCHIVE_TOO_LARGE");
    }
    const path = longPath ?? headerPath(header);
    longPath = null;
    paxSize = null;
    if (type === 0 || flag === "0") entries.push({ path, data, mode: octalField(header.subarray(100, 108)) });
  }
  return entries;
}
