// Tar reading (long names, skipped entry types, odd size fields, truncation)
// and the bounded gunzip that refuses gzip bombs.

import { gzipSync, strToU8 } from "fflate";
import { describe, expect, it } from "vitest";
import { concat, gnuLongName, paxHeader, tarArchive, tarEntry } from "./archiveTestFixtures";
import { gunzipBounded, parseTar } from "./tar";

const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
const read = (archive: Uint8Array) => parseTar(archive).map((entry) => [entry.path, text(entry.data)]);

const LONG_DIR = `package/${"deeply-nested-folder/".repeat(8)}`;
const LONG_PATH = `${LONG_DIR}SKILL.md`;

describe("parseTar", () => {
  it.each([
    { field: "0000755\0", mode: 0o755 },
    { field: "0104755 ", mode: 0o104755 },
    { field: "644", mode: 0o644 },
    { field: "rwxr-xr-x", mode: 0 },
  ])("reads the mode field $field", ({ field, mode }) => {
    expect(parseTar(tarArchive(tarEntry("package/run.sh", "x", { modeField: field })))[0]?.mode).toBe(mode);
  });

  it("joins the ustar prefix and name", () => {
    expect(read(tarArchive(tarEntry("SKILL.md", "hi", { prefix: "package/sub" })))).toEqual([["package/sub/SKILL.md", "hi"]]);
  });

  it.each([
    { name: "a GNU long name", header: () => gnuLongName(LONG_PATH) },
    { name: "a PAX path", header: () => paxHeader({ mtime: "1700000000", path: LONG_PATH }) },
  ])("reads $name of more than 150 characters whole, for the next entry only", ({ header }) => {
    expect(LONG_PATH.length).toBeGreaterThan(150);
    const archive = tarArchive(header(), tarEntry(LONG_PATH.slice(0, 100), "long"), tarEntry("package/after.txt", "next"));
    expect(read(archive)).toEqual([
      [LONG_PATH, "long"],
      ["package/after.txt", "next"],
    ]);
  });

  it("skips directories, links, long link names and global headers together with their data", () => {
    const archive = tarArchive(
      tarEntry("package/", "", { type: "5" }),
      tarEntry("package/dir-with-data/", "x".repeat(700), { type: "5" }),
      tarEntry("package/key", "/Users/alice/.ssh/id_x".padEnd(600, "!"), { type: "2" }),
      tarEntry("package/hard", "y".repeat(513), { type: "1" }),
      gnuLongName("/etc/passwd", "K"),
      tarEntry("package/fifo", "", { type: "6" }),
      paxHeader({ comment: "global" }, "g"),
      tarEntry("package/SKILL.md", "manifest"),
      tarEntry("package/old-style", "nul type", { type: "\0" }),
    );
    expect(read(archive)).toEqual([
      ["package/SKILL.md", "manifest"],
      ["package/old-style", "nul type"],
    ]);
  });

  it("counts a size field that is not octal as 0", () => {
    const archive = tarArchive(tarEntry("package/odd", "", { sizeField: "12x4\0" }), tarEntry("package/next", "ok"));
    expect(read(archive)).toEqual([
      ["package/odd", ""],
      ["package/next", "ok"],
    ]);
  });

  it("lets a PAX size name the size of the entry it describes", () => {
    const archive = tarArchive(paxHeader({ size: "600" }), tarEntry("package/big", "z".repeat(600), { sizeField: "00000000000\0" }), tarEntry("package/n", "n"));
    expect(read(archive)).toEqual([
      ["package/big", "z".repeat(600)],
      ["package/n", "n"],
    ]);
  });

  it.each([
    { max: 3, expected: [["package/SKILL.md", "m"], ["package/a", "a"]] },
    { max: 2, expected: null },
  ])("counts every entry, directories too, against a limit of $max", ({ max, expected }) => {
    const archive = tarArchive(paxHeader({ path: "package/SKILL.md" }), tarEntry("x", "m"), tarEntry("package/", "", { type: "5" }), tarEntry("package/a", "a"));
    if (expected !== null) expect(parseTar(archive, { maxEntries: max }).map((e) => [e.path, text(e.data)])).toEqual(expected);
    else expect(() => parseTar(archive, { maxEntries: max })).toThrow(expect.objectContaining({ code: "ARCHIVE_TOO_LARGE", message: "Archive holds more than 2 files" }));
  });

  it("holds the files' data without copying the archive", () => {
    const archive = tarArchive(...Array.from({ length: 8 }, (_, i) => tarEntry(`package/f${i}.bin`, new Uint8Array(4 * 1024 * 1024))));
    const before = process.memoryUsage().arrayBuffers;
    const entries = parseTar(archive);
    const grown = process.memoryUsage().arrayBuffers - before;
    expect(entries.map((e) => e.data.length)).toEqual(Array(8).fill(4 * 1024 * 1024));
    expect(grown).toBeLessThan(16 * 1024 * 1024);
  });

  it("ends a truncated archive at its last whole entry", () => {
    const whole = concat([tarEntry("package/a", "first"), tarEntry("package/b", "b".repeat(2000))]);
    expect(read(whole.subarray(0, 512 + 512 + 512 + 700))).toEqual([["package/a", "first"]]);
    expect(read(whole.subarray(0, 300))).toEqual([]);
  });
});

describe("gunzipBounded", () => {
  it("unpacks gzip within the limit", () => {
    expect(text(gunzipBounded(gzipSync(strToU8("hello tar")), 100))).toBe("hello tar");
  });

  it("refuses a gzip bomb without unpacking it", () => {
    // 400 gzip members of 1 MiB of zeros each: 400 MiB from about 400 KB.
    const member = gzipSync(new Uint8Array(1024 * 1024));
    const bomb = concat(Array.from({ length: 400 }, () => member));
    const before = process.memoryUsage().arrayBuffers;
    expect(() => gunzipBounded(bomb, 8 * 1024 * 1024)).toThrow(expect.objectContaining({ code: "EXTRACT_FAILED", message: "Package unpacks beyond 8MB limit" }));
    expect(process.memoryUsage().arrayBuffers - before).toBeLessThan(64 * 1024 * 1024);
  });

  it.each([
    { name: "bytes that are not gzip", bytes: strToU8("plain text, not gzip") },
    { name: "a truncated gzip", bytes: gzipSync(strToU8("x".repeat(5000))).subarray(0, 20) },
    { name: "nothing", bytes: new Uint8Array(0) },
  ])("fails on $name", ({ bytes }) => {
    expect(() => gunzipBounded(bytes, 1_000_000)).toThrow(expect.objectContaining({ code: "EXTRACT_FAILED", message: "Failed to decompress .tgz file" }));
  });
});
