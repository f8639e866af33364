/**
 * Bounded reading of zip archives (Word, PowerPoint and Excel files are
 * zips). The archive is fed to the inflater in small slices and every entry's
 * inflated size is counted as it grows, so an entry that inflates far beyond
 * its limit (a zip bomb) is stopped after a few megabytes of work, whatever
 * sizes its headers claim.
 */

import { Unzip, UnzipInflate } from "fflate";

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
 * Inflates the entries whose names `wanted` picks, by name. With `keep`
 * false the entries are only measured (nothing is kept). Throws a
 * ZipLimitError when an entry or the sum passes its limit, and the zip
 * reader's own error for a damaged archive.
 */
export function readZipEntries(
  data: Uint8Array,
  wanted: (name: string) => boolean,
  limits: ZipLimits,
  keep = true,
): Map<string, Uint8Array> {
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
      if (keep) chunks.push(chunk);
      if (final && keep) found.set(file.name, concat(chunks, size));
      else if (final) found.set(file.name, new Uint8Array(0));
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
