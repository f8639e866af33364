/**
 * Bounded reading of zip archives (Word, PowerPoint and Excel files are
 * zips). The archive is fed to the inflater in small slices and every entry's
 * inflated size is counted as it grows, so an entry that inflates far beyond
 * its limit (a zip bomb) is stopped after a few megabytes of work, whatever
 * sizes its headers claim.
 */

import { Inflate, Unzip, UnzipInflate } from "fflate";

/** The most a deflate stream can grow per input byte is about 1032 to 1; slices this small keep each step small. */
const SLICE_BYTES = 16 * 1024;

export class ZipLimitError extends Error {}

export interface ZipLimits {
  /** Largest inflated size of one entry, in bytes. */
  maxEntryBytes: number;
  /** Largest inflated size of all the entries read, in bytes. */
  maxTotalBytes: number;
}

const mebibytes = (bytes: number): string => `${Math.round(bytes / (1024 * 1024))} MiB`;

/**
 * Inflates the entries whose names `wanted` picks, by name. Throws a
 * ZipLimitError when an entry or the sum passes its limit, and the zip
 * reader's own error for a damaged archive.
 */
export function readZipEntries(data: Uint8Array, wanted: (name: string) => boolean, limits: ZipLimits): Map<string, Uint8Array> {
  const found = new Map<string, Uint8Array>();
  let total = 0;
  let failure: Error | null = null;
  const unzip = new Unzip((file) => {
    if (failure || !wanted(file.name)) return;
    const chunks: Uint8Array[] = [];
    let size = 0;
    file.ondata = (error, chunk, final) => {
      if (failure) return;
      if (error) {
        failure = error;
        return;
      }
      size += chunk.length;
      total += chunk.length;
      if (size > limits.maxEntryBytes) {
        failure = new ZipLimitError(`${file.name} inflates to more than ${mebibytes(limits.maxEntryBytes)}`);
      } else if (total > limits.maxTotalBytes) {
        failure = new ZipLimitError(`the archive inflates to more than ${mebibytes(limits.maxTotalBytes)}`);
      }
      if (failure) {
        file.terminate();
        return;
      }
      chunks.push(chunk);
      if (final) found.set(file.name, concat(chunks, size));
    };
    file.start();
  });
  unzip.register(UnzipInflate);
  for (let at = 0; at < data.length && !failure; at += SLICE_BYTES) {
    const end = Math.min(data.length, at + SLICE_BYTES);
    unzip.push(data.subarray(at, end), end === data.length);
  }
  if (data.length === 0) unzip.push(data, true);
  if (failure) throw failure;
  return found;
}

function concat(chunks: Uint8Array[], size: number): Uint8Array {
  if (chunks.length === 1) return chunks[0] as Uint8Array;
  const out = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    out.set(chunk, at);
    at += chunk.length;
  }
  return out;
}

const END_RECORD = 0x06054b50;
const DIRECTORY_RECORD = 0x02014b50;
const LOCAL_HEADER = 0x04034b50;
const END_RECORD_BYTES = 22;
const DIRECTORY_RECORD_BYTES = 46;
const LOCAL_HEADER_BYTES = 30;
const DEFLATE = 8;
const STORED = 0;

const u16 = (data: Uint8Array, at: number): number => (data[at] ?? 0) | ((data[at + 1] ?? 0) << 8);
const u32 = (data: Uint8Array, at: number): number => u16(data, at) + u16(data, at + 2) * 0x10000;
const recordAt = (data: Uint8Array, at: number, signature: number): boolean => at >= 0 && at + 4 <= data.length && u32(data, at) === signature;

/**
 * Measures every entry of an archive that a library will open itself, as
 * such libraries find the entries: the end record found from the end of the
 * file, the central directory it names, and each entry's data from its local
 * header on, inflated (counted, not kept) to the end of its deflate stream,
 * whichever compression its two headers name. Throws a ZipLimitError when an
 * entry or the sum passes its limit (an entry counts the larger of what it
 * inflates to and what inflating it reads), and a plain error for an archive whose
 * directory readers could take differently (no end record, a directory that
 * does not end at it, a record without its signature, zip64).
 */
export function measureZipArchive(data: Uint8Array, limits: ZipLimits): void {
  const damaged = (what: string) => new Error(`the archive is damaged: ${what}`);
  let end = data.length - 4;
  while (end >= 0 && !recordAt(data, end, END_RECORD)) end--;
  if (end < 0) throw damaged("it has no end record");
  if (end + END_RECORD_BYTES > data.length) throw damaged("its end record is cut short");
  const count = u16(data, end + 10);
  const directoryBytes = u32(data, end + 12);
  const directory = u32(data, end + 16);
  if (count === 0xffff || directoryBytes === 0xffffffff || directory === 0xffffffff) throw new Error("zip64 archives are not read");
  if (directory + directoryBytes !== end) throw damaged("its directory does not end at its end record");
  let at = directory;
  let total = 0;
  for (let i = 0; i < count; i++) {
    if (!recordAt(data, at, DIRECTORY_RECORD) || at + DIRECTORY_RECORD_BYTES > end) throw damaged("a directory record is missing");
    const method = u16(data, at + 10);
    const compressedBytes = u32(data, at + 20);
    const nameBytes = u16(data, at + 28);
    const local = u32(data, at + 42);
    const name = new TextDecoder().decode(data.subarray(at + DIRECTORY_RECORD_BYTES, at + DIRECTORY_RECORD_BYTES + nameBytes));
    at += DIRECTORY_RECORD_BYTES + nameBytes + u16(data, at + 30) + u16(data, at + 32);
    if (at > end) throw damaged("a directory record runs past the directory");
    if (!recordAt(data, local, LOCAL_HEADER) || local + LOCAL_HEADER_BYTES > data.length) throw damaged(`${name} has no local header`);
    const start = local + LOCAL_HEADER_BYTES + u16(data, local + 26) + u16(data, local + 28);
    const localMethod = u16(data, local + 8);
    const budget = Math.min(limits.maxEntryBytes, limits.maxTotalBytes - total);
    let size = 0;
    if (method === DEFLATE || localMethod === DEFLATE) size = inflationWork(data.subarray(start), compressedBytes, budget);
    else if (method === STORED || localMethod === STORED) size = Math.min(Math.max(compressedBytes, u32(data, local + 18)), Math.max(0, data.length - start));
    if (size > limits.maxEntryBytes) throw new ZipLimitError(`${name} inflates to more than ${mebibytes(limits.maxEntryBytes)}`);
    total += size;
    if (total > limits.maxTotalBytes) throw new ZipLimitError(`the archive inflates to more than ${mebibytes(limits.maxTotalBytes)}`);
  }
  if (at !== end) throw damaged("its directory holds more records than its end record counts");
}

/**
 * The work of inflating the deflate stream at the start of `bytes`: the
 * larger of its inflated size and the bytes it takes (a stream of empty
 * blocks inflates to nothing but still takes time), or more than `budget` as
 * soon as that passes it. The first `expected` bytes (the size the directory
 * gives) go in whole, so a sound stream takes no more than those; what
 * follows the stream is not read. A damaged stream throws.
 */
function inflationWork(bytes: Uint8Array, expected: number, budget: number): number {
  let size = 0;
  const inflater = new Inflate((chunk) => {
    size += chunk.length;
  });
  // The inflater's state says when the stream's last block is done (what it checks itself before reading on).
  const state = (inflater as unknown as { s: { f?: number; l?: unknown } }).s;
  let at = 0;
  while (at < bytes.length && Math.max(size, at) <= budget) {
    const next = Math.min(bytes.length, at + SLICE_BYTES, at < expected ? expected : bytes.length);
    inflater.push(bytes.subarray(at, next), next === bytes.length);
    at = next;
    if (state.f && !state.l) break;
  }
  return Math.max(size, at);
}
