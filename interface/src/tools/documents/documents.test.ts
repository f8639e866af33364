import { describe, expect, it } from "vitest";
import { strFromU8, strToU8, unzipSync, zipSync } from "fflate";
import * as XLSX from "@e965/xlsx";
import { buildSipsCommand, imageTempName, shellQuote, type ImageAction } from "./imageCommands";
import { archiveListCommand, listArchive, readOfficeFile, slideXmlTexts, wordXmlText } from "./readers";
import { WORKBOOK_CELL_LIMIT, workbookTables, workbookText } from "./sheetText";
import JSZip from "jszip";
import { measureZipArchive, readZipEntries, ZipLimitError } from "./zipEntries";

describe("image command lines", () => {
  const IN = "/in/a.png";
  const OUT = "/out/b.png";
  it.each<[ImageAction, Record<string, unknown>, string]>([
    ["resize", { width: 0, height: 300 }, "cp '/in/a.png' '/out/b.png' && sips -z 300 800 '/out/b.png'"],
    ["resize", { width: "640" }, "cp '/in/a.png' '/out/b.png' && sips -z 600 800 '/out/b.png'"],
    ["crop", { width: 100, height: 50, x: 7, y: 9 }, "cp '/in/a.png' '/out/b.png' && sips --cropToHeightWidth 50 100 '/out/b.png'"],
    ["convert", { format: "JPEG" }, "cp '/in/a.png' '/out/b.png' && sips -s format jpeg '/out/b.png' --out '/out/b.png'"],
    ["convert", {}, "cp '/in/a.png' '/out/b.png' && sips -s format png '/out/b.png' --out '/out/b.png'"],
    ["compress", { quality: 150 }, "cp '/in/a.png' '/out/b.png' && sips -s format jpeg -s formatOptions 100 '/out/b.png' --out '/out/b.png'"],
    ["compress", { quality: -4 }, "cp '/in/a.png' '/out/b.png' && sips -s format jpeg -s formatOptions 1 '/out/b.png' --out '/out/b.png'"],
    ["compress", {}, "cp '/in/a.png' '/out/b.png' && sips -s format jpeg -s formatOptions 80 '/out/b.png' --out '/out/b.png'"],
  ])("%s with %j", (action, parameters, expected) => {
    expect(buildSipsCommand(IN, OUT, action, parameters)).toEqual({ command: expected });
  });

  it("refuses a convert format outside the list", () => {
    expect(buildSipsCommand(IN, OUT, "convert", { format: "webp" })).toEqual({
      error: "Unsupported format: use one of png, jpeg, jpg, gif, bmp, tiff",
    });
  });

  it("quotes paths with single quotes so a shell reads them back whole", () => {
    const built = buildSipsCommand("/in/it's.png", "/out/$(x) `y`.png", "resize", {});
    expect(built).toEqual({ command: "cp '/in/it'\\''s.png' '/out/$(x) `y`.png' && sips -z 600 800 '/out/$(x) `y`.png'" });
    expect(shellQuote("a'b")).toBe("'a'\\''b'");
  });

  it("gives every temporary name once, also within one millisecond", () => {
    const names = new Set(Array.from({ length: 200 }, () => imageTempName("tarnix-resize", ".png")));
    expect(names.size).toBe(200);
    for (const name of names) expect(name).toMatch(/^tarnix-resize-\d+-\d+-[0-9a-z]{6}\.png$/);
  });
});

describe("Word and PowerPoint text", () => {
  it("keeps the paragraphs that carry text, runs joined without separator", () => {
    const xml =
      '<w:document><w:body><w:p w:rsidR="1"><w:r><w:t>Hello </w:t></w:r><w:r><w:t xml:space="preserve">world</w:t></w:r></w:p>' +
      "<w:p><w:r><w:drawing/></w:r></w:p><w:p><w:r><w:t>A &amp; B</w:t></w:r></w:p><w:pPr/></w:body></w:document>";
    expect(wordXmlText(xml)).toBe("Hello world\nA &amp; B");
  });

  it("answers the empty-document text for paragraphs of pictures only", () => {
    expect(wordXmlText("<w:document><w:body><w:p><w:r><w:drawing/></w:r></w:p><w:p> </w:p></w:body></w:document>")).toBe(
      "Document is empty or contains only images/embedded objects.",
    );
  });

  it("takes the texts of each shape of a slide", () => {
    const xml =
      "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>Title</a:t></a:r></a:p></p:txBody></p:sp>" +
      '<p:sp><p:txBody><a:p><a:r><a:t>one</a:t></a:r><a:r><a:t xml:space="preserve"> two</a:t></a:r></a:p><a:p><a:r><a:t>three</a:t></a:r></a:p></p:txBody></p:sp>' +
      "<p:sp><p:txBody><a:p></a:p></p:txBody></p:sp><p:pic/></p:spTree></p:cSld></p:sld>";
    expect(slideXmlTexts(xml)).toEqual(["Title", "one two\nthree"]);
  });
});

describe("reader choice", () => {
  it.each([
    ["/a/b.zip", ".zip", { program: "unzip", args: ["-l", "/a/b.zip"] }],
    ["/a/b.tar", ".tar", { program: "tar", args: ["-tf", "/a/b.tar"] }],
    ["/a/b.tar.gz", ".tar.gz", { program: "tar", args: ["-tf", "/a/b.tar.gz"] }],
    ["/a/b.tgz", ".tgz", { program: "tar", args: ["-tf", "/a/b.tgz"] }],
    ["/a/b.gz", ".gz", { program: "file", args: ["/a/b.gz"] }],
    ["/a/b.rar", ".rar", null],
    ["/a/b.7z", ".7z", null],
  ])("%s is listed by %j", (path, extension, expected) => {
    expect(archiveListCommand(path, extension)).toEqual(expected);
  });

  it("answers texts for the kinds it does not read, without running anything", async () => {
    expect(await listArchive("/a/b.rar", ".rar")).toBe("Archive listing not supported for .rar. Use run_command to extract.");
    expect(await readOfficeFile("/a/b.doc", ".doc")).toBe("Error: Unsupported Office format: .doc");
  });
});

describe("spreadsheets", () => {
  function workbook(sheets: Record<string, unknown[][]>, bookType: "xlsx" | "xls" = "xlsx"): Uint8Array {
    const book = XLSX.utils.book_new();
    for (const [name, rows] of Object.entries(sheets)) XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet(rows), name);
    return new Uint8Array(XLSX.write(book, { type: "array", bookType }));
  }

  it("lists 500 rows of a 501-row sheet and the line for the one left out", () => {
    const rows = Array.from({ length: 501 }, (_, i) => [`r${i + 1}`, i + 1]);
    const lines = workbookText(workbook({ Big: rows, Small: [["a", null, "c"], [true]] })).split("\n");
    expect(lines[0]).toBe("=== Sheet: Big ===");
    expect(lines[1]).toBe("r1\t1");
    expect(lines[500]).toBe("r500\t500");
    expect(lines[501]).toBe("[... 1 more rows omitted ...]");
    expect(lines.slice(502)).toEqual(["=== Sheet: Small ===", "a\t\tc", "true\t\t"]);
  });

  it("lists a sheet of exactly 500 rows whole", () => {
    const rows = Array.from({ length: 500 }, (_, i) => [i]);
    const lines = workbookText(workbook({ S: rows })).split("\n");
    expect(lines).toHaveLength(501);
    expect(lines.at(-1)).toBe("499");
  });

  it("refuses a workbook whose parts inflate beyond the limit before parsing it", () => {
    const bomb = zipSync({ "[Content_Types].xml": strToU8("<Types/>"), "xl/worksheets/sheet1.xml": new Uint8Array(6 * 1024 * 1024) });
    expect(() => workbookText(bomb, { maxEntryBytes: 4 * 1024 * 1024, maxTotalBytes: 8 * 1024 * 1024 })).toThrow(
      "xl/worksheets/sheet1.xml inflates to more than 4 MiB",
    );
  });
});

describe("workbook tables", () => {
  function workbook(sheets: Record<string, unknown[][]>): Uint8Array {
    const book = XLSX.utils.book_new();
    for (const [name, rows] of Object.entries(sheets)) XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet(rows), name);
    return new Uint8Array(XLSX.write(book, { type: "array", bookType: "xlsx" }));
  }

  it("gives every sheet its headers, at most 1,000 data rows as texts, and the count of all of them", () => {
    const big = [["id", "", "name"], ...Array.from({ length: 1500 }, (_, i) => [i + 1, true, `n${i + 1}`])];
    const tables = workbookTables(workbook({ Big: big, Small: [["a", "b"], ["x"]], Empty: [] }));
    expect(tables.map((t) => [t.name, t.headers, t.rows.length, t.totalRows])).toEqual([
      ["Big", ["id", "", "name"], 1000, 1500],
      ["Small", ["a", "b"], 1, 1],
      ["Empty", [], 0, 0],
    ]);
    expect(tables[0]!.rows[999]).toEqual(["1000", "true", "n1000"]);
    expect(tables[1]!.rows[0]).toEqual(["x", ""]);
  });

  it("converts at most its cell limit of a range wider than the file's cells, and still counts every row", () => {
    // One real cell at each end of a range of 16,384 columns by 1,000 rows: 16 million cells claimed.
    const parts = unzipSync(workbook({ Wide: [["first"]] }));
    const sheetXml = strFromU8(parts["xl/worksheets/sheet1.xml"]!)
      .replace(/<dimension ref="[^"]*"/, '<dimension ref="A1:XFD1000"')
      .replace("</sheetData>", '<row r="1000"><c r="XFD1000" t="inlineStr"><is><t>last</t></is></c></row></sheetData>');
    parts["xl/worksheets/sheet1.xml"] = strToU8(sheetXml);
    const [table] = workbookTables(zipSync(parts));
    expect(table!.headers).toHaveLength(16384);
    expect(table!.headers[0]).toBe("first");
    expect(table!.totalRows).toBe(999);
    expect((table!.rows.length + 1) * 16384).toBeLessThanOrEqual(WORKBOOK_CELL_LIMIT);
    expect(table!.rows.length).toBeGreaterThan(0);
  });

  it("shares the cell limit across the workbook's sheets", () => {
    const rows = (n: number) => [["h1", "h2"], ...Array.from({ length: n }, (_, i) => [i, i])];
    const tables = workbookTables(workbook({ One: rows(10), Two: rows(10) }), undefined, 30);
    expect(tables.map((t) => [t.rows.length, t.totalRows])).toEqual([[10, 10], [3, 10]]);
  });

  it("refuses a workbook whose parts inflate beyond the limit", () => {
    const bomb = zipSync({ "[Content_Types].xml": strToU8("<Types/>"), "xl/worksheets/sheet1.xml": new Uint8Array(6 * 1024 * 1024) });
    expect(() => workbookTables(bomb, { maxEntryBytes: 4 * 1024 * 1024, maxTotalBytes: 8 * 1024 * 1024 })).toThrow(
      "xl/worksheets/sheet1.xml inflates to more than 4 MiB",
    );
  });
});

describe("bounded zip reading", () => {
  it("reads the wanted entries", () => {
    const zip = zipSync({ "word/document.xml": strToU8("<w:p>x</w:p>"), "other.bin": new Uint8Array(10) });
    const entries = readZipEntries(zip, (n) => n === "word/document.xml", { maxEntryBytes: 1024, maxTotalBytes: 1024 });
    expect([...entries.keys()]).toEqual(["word/document.xml"]);
    expect(new TextDecoder().decode(entries.get("word/document.xml"))).toBe("<w:p>x</w:p>");
  });

  it("stops an entry that inflates beyond its limit, whatever its header claims", () => {
    const zip = zipSync({ "word/document.xml": new Uint8Array(8 * 1024 * 1024) });
    // The central directory's and the local header's sizes claim 100 bytes.
    const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
    view.setUint32(22, 100, true);
    for (let at = zip.length - 22; at >= 0; at--) {
      if (view.getUint32(at, true) === 0x02014b50) {
        view.setUint32(at + 24, 100, true);
        break;
      }
    }
    const read = () => readZipEntries(zip, () => true, { maxEntryBytes: 1024 * 1024, maxTotalBytes: 64 * 1024 * 1024 });
    expect(read).toThrow(ZipLimitError);
    expect(read).toThrow("word/document.xml inflates to more than 1 MiB");
  });

  it("stops when the entries together pass the total", () => {
    const zip = zipSync({ "ppt/slides/slide1.xml": new Uint8Array(3 * 1024 * 1024), "ppt/slides/slide2.xml": new Uint8Array(3 * 1024 * 1024) });
    expect(() => readZipEntries(zip, () => true, { maxEntryBytes: 4 * 1024 * 1024, maxTotalBytes: 5 * 1024 * 1024 })).toThrow(
      "the archive inflates to more than 5 MiB",
    );
  });
});

describe("measuring an archive as the Office and sheet libraries read it", () => {
  const MiB = 1024 * 1024;
  const LIMITS = { maxEntryBytes: 4 * MiB, maxTotalBytes: 5 * MiB };
  const bomb = () => zipSync({ "word/document.xml": new Uint8Array(6 * MiB) }, { level: 9 });
  const view = (zip: Uint8Array) => new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  const endRecord = (zip: Uint8Array) => zip.length - 22;
  /** The first record of the directory the end record names. */
  const directory = (zip: Uint8Array) => view(zip).getUint32(endRecord(zip) + 16, true);

  // Each archive hides its 6 MiB entry from a reader that walks the local headers in order.
  const hostile: [string, () => Uint8Array][] = [
    [
      "the local header calls the entry stored, the directory deflated",
      () => {
        const zip = bomb();
        view(zip).setUint16(8, 0, true);
        return zip;
      },
    ],
    [
      "the directory points into a stored entry's data, at a deflated entry of its own",
      () => {
        const zip = zipSync({ "word/document.xml": bomb() }, { level: 0 });
        const record = directory(zip);
        view(zip).setUint32(record + 42, 30 + "word/document.xml".length, true);
        return zip;
      },
    ],
    [
      "two directory records share one entry",
      () => {
        const one = zipSync({ "a.xml": new Uint8Array(3 * MiB) }, { level: 9 });
        const record = directory(one);
        const entry = one.subarray(record, endRecord(one));
        const zip = new Uint8Array(record + 2 * entry.length + 22);
        zip.set(one.subarray(0, record));
        zip.set(entry, record);
        zip.set(entry, record + entry.length);
        zip.set(one.subarray(endRecord(one)), record + 2 * entry.length);
        view(zip).setUint16(zip.length - 22 + 8, 2, true);
        view(zip).setUint16(zip.length - 22 + 10, 2, true);
        view(zip).setUint32(zip.length - 22 + 12, 2 * entry.length, true);
        return zip;
      },
    ],
  ];
  /** An archive of one deflated entry holding `stream`, listed `records` times in the directory. */
  const archiveOf = (stream: Uint8Array, records: number) => {
    const name = strToU8("word/document.xml");
    const local = new Uint8Array(30 + name.length);
    const record = new Uint8Array(46 + name.length);
    const end = new Uint8Array(22);
    const lv = view(local);
    lv.setUint32(0, 0x04034b50, true);
    lv.setUint16(8, 8, true);
    lv.setUint32(18, stream.length, true);
    lv.setUint16(26, name.length, true);
    local.set(name, 30);
    const rv = view(record);
    rv.setUint32(0, 0x02014b50, true);
    rv.setUint16(10, 8, true);
    rv.setUint32(20, stream.length, true);
    rv.setUint16(28, name.length, true);
    record.set(name, 46);
    const ev = view(end);
    ev.setUint32(0, 0x06054b50, true);
    ev.setUint16(8, records, true);
    ev.setUint16(10, records, true);
    ev.setUint32(12, records * record.length, true);
    ev.setUint32(16, local.length + stream.length, true);
    const zip = new Uint8Array(local.length + stream.length + records * record.length + end.length);
    zip.set(local);
    zip.set(stream, local.length);
    for (let i = 0; i < records; i++) zip.set(record, local.length + stream.length + i * record.length);
    zip.set(end, zip.length - end.length);
    return zip;
  };

  it("counts what a stream of empty blocks takes to read, not only what it inflates to", () => {
    // 2 MiB of empty stored blocks, then an empty last block: nothing inflated, much read.
    const stream = new Uint8Array(2 * MiB + 5);
    for (let at = 0; at + 5 <= stream.length; at += 5) stream.set([at + 10 > stream.length ? 1 : 0, 0, 0, 0xff, 0xff], at);
    expect(() => measureZipArchive(archiveOf(stream, 1), LIMITS)).not.toThrow();
    expect(() => measureZipArchive(archiveOf(stream, 40), LIMITS)).toThrow("the archive inflates to more than 5 MiB");
  });

  it.each(hostile)("refuses a bomb where %s", (_name, make) => {
    expect(() => measureZipArchive(make(), LIMITS)).toThrow(ZipLimitError);
  });

  it("the libraries do inflate such hidden entries", async () => {
    const [, first] = hostile[0] as [string, () => Uint8Array];
    const hidden = await (await JSZip.loadAsync(first())).file("word/document.xml")?.async("uint8array");
    expect(hidden?.length).toBe(6 * MiB);
  });

  it.each([
    ["no end record", (zip: Uint8Array) => zip.subarray(0, endRecord(zip)), "it has no end record"],
    ["a directory that does not end at the end record", (zip: Uint8Array) => (view(zip).setUint32(endRecord(zip) + 16, 0, true), zip), "does not end at its end record"],
    ["more records than the end record counts", (zip: Uint8Array) => (view(zip).setUint16(endRecord(zip) + 10, 1, true), zip), "more records than its end record counts"],
    ["fewer records than the end record counts", (zip: Uint8Array) => (view(zip).setUint16(endRecord(zip) + 10, 3, true), zip), "a directory record is missing"],
    ["a zip64 end record", (zip: Uint8Array) => (view(zip).setUint32(endRecord(zip) + 16, 0xffffffff, true), zip), "zip64 archives are not read"],
  ])("refuses an archive with %s", (_name, damage, text) => {
    const zip = zipSync({ "[Content_Types].xml": strToU8("<Types/>"), "word/document.xml": strToU8("<w:document/>") });
    expect(() => measureZipArchive(damage(zip), LIMITS)).toThrow(text);
  });

  it("passes a sound archive, with a comment, stored and deflated entries", () => {
    const zip = zipSync({ "a.xml": new Uint8Array(3 * MiB), "b.bin": [new Uint8Array(MiB), { level: 0 }] }, { level: 6, comment: "made by a test" } as never);
    expect(() => measureZipArchive(zip, LIMITS)).not.toThrow();
    expect(() => measureZipArchive(zip, { maxEntryBytes: 4 * MiB, maxTotalBytes: 3.5 * MiB })).toThrow("the archive inflates to more than 4 MiB");
  });

  it("refuses such a workbook before the sheet library sees it", () => {
    const [, first] = hostile[0] as [string, () => Uint8Array];
    expect(() => workbookTables(first(), LIMITS)).toThrow(ZipLimitError);
  });
});
