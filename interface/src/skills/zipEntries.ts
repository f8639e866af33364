// A zip archive's central directory read without inflating anything, so
// that names and declared sizes can be checked first, and the inflation of
// one entry bounded by the size it declared. Any malformed structure throws.

import { Inflate } from "fflate";

/** Thrown when the directory lists more entries than the caller allows. */
export class TooManyEntriesError extends Error {
  override readonly name = "TooManyEntriesError";
}

export interface ZipEntry {
  name: string;
  /** 0 stored, 8 deflate; anything else cannot be read. */
  compression: number;
  compressedSize: number;
  /** The unpacked size the archive declares. */
  originalSize: number;
  /** A Unix symbolic link (mode S_IFLNK in the external attributes). */
  isSymlink: boolean;
  /** The Unix mode the external attributes record; 0 when the archive was not made on a Unix-like system. */
  unixMode: number;
  /** Where the entry's data begins. */
  dataStart: number;
}

const EOCD = 0x06054b50;
const ZIP64_LOCATOR = 0x07064b50;
const ZIP64_EOCD = 0x06064b50;
const CENTRAL_HEADER = 0x02014b50;
const LOCAL_HEADER = 0x04034b50;
const CENTRAL_HEADER_BYTES = 46;
const S_IFMT = 0o170000;
const S_IFLNK = 0o120000;
/** Systems that record a Unix mode in the high half of the external attributes ("version made by", high byte). */
const UNIX_HOSTS: ReadonlySet<number> = new Set([3, 19]);
/** Compressed bytes fed to the inflater at a time: one push inflates at most about a thousand times this. */
const INFLATE_CHUNK = 16_384;

class Reader {
  constructor(private readonly bytes: Uint8Array) {}

  private check(at: number, length: number): void {
    if (at < 0 || at + length > this.bytes.length) throw new Error("zip structure out of bounds");
  }

  u16(at: number): number {
    this.check(at, 2);
    return this.bytes[at]! | (this.bytes[at + 1]! << 8);
  }

  u32(at: number): number {
    this.check(at, 4);
    return (this.bytes[at]! | (this.bytes[at + 1]! << 8) | (this.bytes[at + 2]! << 16) | (this.bytes[at + 3]! << 24)) >>> 0;
  }

  u64(at: number): number {
    return this.u32(at) + this.u32(at + 4) * 0x1_0000_0000;
  }

  slice(at: number, length: number): Uint8Array {
    this.check(at, length);
    return this.bytes.subarray(at, at + length);
  }
}

function findEndRecord(r: Reader, length: number): number {
  const lowest = Math.max(0, length - 22 - 0xffff);
  for (let at = length - 22; at >= lowest; at--) {
    if (r.u32(at) === EOCD) return at;
  }
  throw new Error("no end of central directory");
}

/** Entry count and central directory offset, from the zip64 record when the plain one is saturated. */
function directoryBounds(r: Reader, end: number): { count: number; offset: number } {
  let count = r.u16(end + 10);
  let offset = r.u32(end + 16);
  if ((count === 0xffff || offset === 0xffffffff) && end >= 20 && r.u32(end - 20) === ZIP64_LOCATOR) {
    const record = r.u64(end - 12);
    if (r.u32(record) !== ZIP64_EOCD) throw new Error("bad zip64 end record");
    count = r.u64(record + 32);
    offset = r.u64(record + 48);
  }
  return { count, offset };
}

function decodeName(raw: Uint8Array, utf8Flag: boolean): string {
  try {
    return new TextDecoder("utf-8", { fatal: !utf8Flag }).decode(raw);
  } catch {
    return String.fromCharCode(...raw);
  }
}

/** The zip64 extra field fills in whichever 32-bit sizes are saturated, in its fixed order. */
function zip64Sizes(r: Reader, extraStart: number, extraLength: number, sizes: { csize: number; usize: number; offset: number }) {
  const end = extraStart + extraLength;
  for (let at = extraStart; at + 4 <= end; at += 4 + r.u16(at + 2)) {
    if (r.u16(at) !== 1) continue;
    let field = at + 4;
    const next = () => {
      const value = r.u64(field);
      field += 8;
      return value;
    };
    if (sizes.usize === 0xffffffff) sizes.usize = next();
    if (sizes.csize === 0xffffffff) sizes.csize = next();
    if (sizes.offset === 0xffffffff) sizes.offset = next();
    return;
  }
  if (sizes.usize === 0xffffffff || sizes.csize === 0xffffffff || sizes.offset === 0xffffffff) {
    throw new Error("saturated size without a zip64 field");
  }
}

interface CentralHeader {
  entry: ZipEntry;
  /** Where the entry's local header begins. */
  local: number;
  next: number;
}

function readCentralHeader(r: Reader, at: number): CentralHeader {
  if (r.u32(at) !== CENTRAL_HEADER) throw new Error("bad central directory header");
  const flags = r.u16(at + 8);
  if (flags & 1) throw new Error("encrypted entry");
  const nameLength = r.u16(at + 28);
  const extraLength = r.u16(at + 30);
  const commentLength = r.u16(at + 32);
  const sizes = { csize: r.u32(at + 20), usize: r.u32(at + 24), offset: r.u32(at + 42) };
  zip64Sizes(r, at + CENTRAL_HEADER_BYTES + nameLength, extraLength, sizes);
  const mode = r.u32(at + 38) >>> 16;
  const madeBy = r.u16(at + 4) >>> 8;
  const local = sizes.offset;
  if (r.u32(local) !== LOCAL_HEADER) throw new Error("bad local header");
  const dataStart = local + 30 + r.u16(local + 26) + r.u16(local + 28);
  r.slice(dataStart, sizes.csize); // the data must lie inside the archive
  const entry: ZipEntry = {
    name: decodeName(r.slice(at + CENTRAL_HEADER_BYTES, nameLength), (flags & 0x800) !== 0),
    compression: r.u16(at + 10),
    compressedSize: sizes.csize,
    originalSize: sizes.usize,
    isSymlink: (mode & S_IFMT) === S_IFLNK,
    unixMode: UNIX_HOSTS.has(madeBy) ? mode : 0,
    dataStart,
  };
  return { entry, local, next: at + CENTRAL_HEADER_BYTES + nameLength + extraLength + commentLength };
}

/**
 * Refuses entries sharing bytes: many directory entries pointing at one
 * local header would otherwise inflate the same data again and again.
 */
function checkNoOverlap(headers: CentralHeader[]): void {
  const ranges = headers.map(({ entry, local }) => ({ start: local, end: entry.dataStart + entry.compressedSize }));
  ranges.sort((a, b) => a.start - b.start);
  for (let i = 1; i < ranges.length; i++) {
    if (ranges[i]!.start < ranges[i - 1]!.end) throw new Error("entries overlap");
  }
}

/**
 * Every entry of the central directory, in archive order; nothing is
 * inflated. TooManyEntriesError when the directory lists more than
 * `maxEntries`, before any entry is read.
 */
export function listZipEntries(bytes: Uint8Array, maxEntries = Infinity): ZipEntry[] {
  const r = new Reader(bytes);
  const { count, offset } = directoryBounds(r, findEndRecord(r, bytes.length));
  if (count > maxEntries) throw new TooManyEntriesError(`more than ${maxEntries} entries`);
  if (count * CENTRAL_HEADER_BYTES > bytes.length) throw new Error("entry count beyond the archive");
  const headers: CentralHeader[] = [];
  let at = offset;
  for (let i = 0; i < count; i++) {
    const header = readCentralHeader(r, at);
    headers.push(header);
    at = header.next;
  }
  checkNoOverlap(headers);
  return headers.map((header) => header.entry);
}

/**
 * The entry's bytes. Inflation runs in small steps and stops as soon as the
 * output passes the declared size, so a lying entry fails instead of growing
 * memory; an entry that ends short of its size fails too. The output is
 * allocated at the declared size: check that size against the limits first.
 */
export function readZipEntry(bytes: Uint8Array, entry: ZipEntry): Uint8Array {
  const packed = bytes.subarray(entry.dataStart, entry.dataStart + entry.compressedSize);
  if (entry.compression === 0) {
    if (entry.compressedSize !== entry.originalSize) throw new Error(`stored entry ${entry.name} has two sizes`);
    return packed.slice();
  }
  if (entry.compression !== 8) throw new Error(`unsupported compression ${entry.compression}`);
  const out = new Uint8Array(entry.originalSize);
  let written = 0;
  const inflater = new Inflate((chunk) => {
    if (written + chunk.length > out.length) throw new Error(`entry ${entry.name} inflates beyond its declared size`);
    out.set(chunk, written);
    written += chunk.length;
  });
  for (let at = 0; at < packed.length; at += INFLATE_CHUNK) {
    const end = Math.min(at + INFLATE_CHUNK, packed.length);
    inflater.push(packed.subarray(at, end), end === packed.length);
  }
  if (packed.length === 0) inflater.push(new Uint8Array(0), true);
  if (written !== out.length) throw new Error(`entry ${entry.name} is shorter than its declared size`);
  return out;
}
