// For the archive, tar and registry tests: tiny writers of tar archives
// (ustar headers, GNU long names, PAX headers) and of zip archives whose
// every field is chosen by the test (declared sizes, zip64, leading bytes).

const encoder = new TextEncoder();

export const bytesOf = (data: string | Uint8Array): Uint8Array => (typeof data === "string" ? encoder.encode(data) : data);

export function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

export function skillMd(name: string, body = "Do the thing."): string {
  return `---\nname: ${name}\ndescription: a test skill\n---\n\n${body}\n`;
}

// ------------------------------------------------------------------ tar

export interface TarHeaderOptions {
  type?: string;
  /** The ustar prefix field. */
  prefix?: string;
  /** The size field as written (default: the data's length in octal). */
  sizeField?: string;
  /** The mode field as written (default: rw-r--r--). */
  modeField?: string;
}

function tarHeader(name: string, size: number, options: TarHeaderOptions = {}): Uint8Array {
  const header = new Uint8Array(512);
  const put = (at: number, text: string) => header.set(encoder.encode(text), at);
  put(0, name);
  put(100, options.modeField ?? "0000644\0");
  put(108, "0000000\0");
  put(116, "0000000\0");
  put(124, options.sizeField ?? `${size.toString(8).padStart(11, "0")}\0`);
  put(136, "00000000000\0");
  put(156, options.type ?? "0");
  put(257, "ustar\0");
  put(263, "00");
  if (options.prefix) put(345, options.prefix);
  put(148, "        ");
  const sum = header.reduce((total, byte) => total + byte, 0);
  put(148, `${sum.toString(8).padStart(6, "0")}\0 `);
  return header;
}

/** One entry: its header and its data padded to whole blocks. */
export function tarEntry(name: string, data: string | Uint8Array = "", options: TarHeaderOptions = {}): Uint8Array {
  const bytes = bytesOf(data);
  const padded = new Uint8Array(Math.ceil(bytes.length / 512) * 512);
  padded.set(bytes);
  return concat([tarHeader(name, bytes.length, options), padded]);
}

/** A GNU long-name header for the entry that follows. */
export function gnuLongName(path: string, type: "L" | "K" = "L"): Uint8Array {
  return tarEntry("././@LongLink", `${path}\0`, { type });
}

/** A PAX header ("x", or "g" for a global one) with the records given. */
export function paxHeader(records: Record<string, string>, type: "x" | "g" = "x"): Uint8Array {
  const lines = Object.entries(records).map(([key, value]) => {
    const rest = ` ${key}=${value}\n`;
    let length = encoder.encode(rest).length + 1;
    while (String(length).length + encoder.encode(rest).length !== length) length++;
    return `${length}${rest}`;
  });
  return tarEntry("PaxHeader/x", lines.join(""), { type });
}

/** The entries and the two zero blocks that end an archive. */
export function tarArchive(...entries: Uint8Array[]): Uint8Array {
  return concat([...entries, new Uint8Array(1024)]);
}

// ------------------------------------------------------------------ zip

export interface RawZipEntry {
  name: string;
  /** The bytes as stored in the archive (already deflated when method is 8). */
  data: Uint8Array;
  method?: 0 | 8;
  /** The unpacked size the directory declares (default: the data's length). */
  declaredSize?: number;
  /** Unix mode bits for the external attributes. */
  mode?: number;
  /** The system the entry was made on ("version made by", high byte): 3 Unix (default), 0 MS-DOS. */
  madeBy?: number;
}

export interface RawZipOptions {
  /** Bytes of padding before the first entry. */
  lead?: number;
  /** Write zip64 end records (and saturate the plain one). */
  zip64?: boolean;
}

const U32_MAX = 0xffffffff;

/** A zip archive written field by field; no CRCs (the reader does not check them). */
export function buildZip(entries: RawZipEntry[], options: RawZipOptions = {}): Uint8Array {
  const parts: Uint8Array[] = [new Uint8Array(options.lead ?? 0)];
  const central: Uint8Array[] = [];
  let offset = options.lead ?? 0;
  for (const entry of entries) {
    const name = encoder.encode(entry.name);
    const declared = entry.declaredSize ?? entry.data.length;
    const big = declared > U32_MAX;
    const extra = big ? new Uint8Array(12) : new Uint8Array(0);
    if (big) {
      const view = new DataView(extra.buffer);
      view.setUint16(0, 1, true);
      view.setUint16(2, 8, true);
      view.setBigUint64(4, BigInt(declared), true);
    }
    const local = new Uint8Array(30 + name.length);
    const lv = new DataView(local.buffer);
    lv.setUint32(0, 0x04034b50, true);
    lv.setUint16(4, 20, true);
    lv.setUint16(6, 0x800, true);
    lv.setUint16(8, entry.method ?? 0, true);
    lv.setUint32(18, entry.data.length, true);
    lv.setUint32(22, Math.min(declared, U32_MAX), true);
    lv.setUint16(26, name.length, true);
    local.set(name, 30);

    const head = new Uint8Array(46 + name.length + extra.length);
    const cv = new DataView(head.buffer);
    cv.setUint32(0, 0x02014b50, true);
    cv.setUint16(4, ((entry.madeBy ?? 3) << 8) | 0x14, true);
    cv.setUint16(6, big ? 45 : 20, true);
    cv.setUint16(8, 0x800, true);
    cv.setUint16(10, entry.method ?? 0, true);
    cv.setUint32(20, entry.data.length, true);
    cv.setUint32(24, big ? U32_MAX : declared, true);
    cv.setUint16(28, name.length, true);
    cv.setUint16(30, extra.length, true);
    cv.setUint32(38, ((entry.mode ?? 0o100644) << 16) >>> 0, true);
    cv.setUint32(42, offset, true);
    head.set(name, 46);
    head.set(extra, 46 + name.length);

    parts.push(local, entry.data);
    central.push(head);
    offset += local.length + entry.data.length;
  }
  const directory = concat(central);
  parts.push(directory);
  const end = new Uint8Array(22);
  const ev = new DataView(end.buffer);
  ev.setUint32(0, 0x06054b50, true);
  const count = options.zip64 ? 0xffff : entries.length;
  ev.setUint16(8, count, true);
  ev.setUint16(10, count, true);
  ev.setUint32(12, directory.length, true);
  ev.setUint32(16, options.zip64 ? U32_MAX : offset, true);
  if (options.zip64) parts.push(...zip64EndRecords(entries.length, directory.length, offset));
  parts.push(end);
  return concat(parts);
}

function zip64EndRecords(count: number, size: number, directoryOffset: number): Uint8Array[] {
  const record = new Uint8Array(56);
  const rv = new DataView(record.buffer);
  rv.setUint32(0, 0x06064b50, true);
  rv.setBigUint64(4, 44n, true);
  rv.setUint16(12, 45, true);
  rv.setUint16(14, 45, true);
  rv.setBigUint64(24, BigInt(count), true);
  rv.setBigUint64(32, BigInt(count), true);
  rv.setBigUint64(40, BigInt(size), true);
  rv.setBigUint64(48, BigInt(directoryOffset), true);
  const locator = new Uint8Array(20);
  const lv = new DataView(locator.buffer);
  lv.setUint32(0, 0x07064b50, true);
  lv.setBigUint64(8, BigInt(directoryOffset + size), true);
  lv.setUint32(16, 1, true);
  return [record, locator];
}
