// Small writers of the document kinds the readers take, for tests: a PDF
// with one line of text, zip archives (Word and PowerPoint files are zips),
// built from node's own deflate so that large, highly compressible parts
// cost little to make.

import { deflateRawSync } from "node:zlib";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** A zip of `entries` ({ name: text or bytes }), every entry deflated. */
export function zipOf(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, content] of Object.entries(entries)) {
    const data = Buffer.isBuffer(content) ? content : Buffer.from(content, "utf8");
    const packed = deflateRawSync(data, { level: 9 });
    const nameBytes = Buffer.from(name, "utf8");
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(8, 8);
    local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(8, 10);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, packed);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(centrals.length / 2, 8);
  end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

/** A one-page PDF showing `text` (letters, digits and blanks) in Helvetica. */
export function pdfWithText(text) {
  return pdfOf({ pages: [text] });
}

/** A Word document whose paragraphs are `paragraphs`. */
export function docxOf(paragraphs) {
  const body = paragraphs.map((p) => `<w:p><w:r><w:t xml:space="preserve">${p}</w:t></w:r></w:p>`).join("");
  return zipOf({
    "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    "word/document.xml": `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${body}</w:body></w:document>`,
  });
}

/** A PowerPoint file; `slides` by slide number, each a list of shape texts. */
export function pptxOf(slides) {
  const entries = { "[Content_Types].xml": '<?xml version="1.0"?><Types/>' };
  for (const [number, shapes] of Object.entries(slides)) {
    const tree = shapes.map((t) => `<p:sp><p:txBody><a:p><a:r><a:t>${t}</a:t></a:r></a:p></p:txBody></p:sp>`).join("");
    entries[`ppt/slides/slide${number}.xml`] = `<?xml version="1.0"?><p:sld><p:cSld><p:spTree>${tree}</p:spTree></p:cSld></p:sld>`;
  }
  return zipOf(entries);
}

/** The width and height of a PNG, from its header. */
export function pngSize(bytes) {
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// ------------------------------------------------------------- workbooks

/** The spreadsheet name of a column counted from 0: A to Z, then AA, AB, ... */
function columnName(index) {
  let name = "";
  for (let n = index + 1; n > 0; n = Math.floor((n - 1) / 26)) name = String.fromCharCode(65 + ((n - 1) % 26)) + name;
  return name;
}

/**
 * An Excel workbook; `sheets` by name, in order, each a list of rows of
 * cells (numbers as numbers, anything else as inline text).
 */
export function xlsxOf(sheets) {
  const names = Object.keys(sheets);
  const entries = {
    "[Content_Types].xml":
      '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
      '<Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>' +
      names
        .map((_, i) => `<Override PartName="/xl/worksheets/sheet${i + 1}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>`)
        .join("") +
      "</Types>",
    "_rels/.rels":
      '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
    "xl/workbook.xml":
      '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" ' +
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>' +
      names.map((name, i) => `<sheet name="${xmlText(name)}" sheetId="${i + 1}" r:id="rId${i + 1}"/>`).join("") +
      "</sheets></workbook>",
    "xl/_rels/workbook.xml.rels":
      '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      names
        .map((_, i) => `<Relationship Id="rId${i + 1}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet${i + 1}.xml"/>`)
        .join("") +
      "</Relationships>",
  };
  names.forEach((name, i) => {
    const rows = sheets[name];
    const body = rows
      .map((cells, r) => {
        const xml = cells
          .map((cell, c) => {
            const at = `${columnName(c)}${r + 1}`;
            return typeof cell === "number" ? `<c r="${at}"><v>${cell}</v></c>` : `<c r="${at}" t="inlineStr"><is><t>${xmlText(cell)}</t></is></c>`;
          })
          .join("");
        return `<row r="${r + 1}">${xml}</row>`;
      })
      .join("");
    // Excel writes the sheet's range first; readers that stop early take the row count from it.
    const width = Math.max(1, ...rows.map((cells) => cells.length));
    const dimension = rows.length === 0 ? "" : `<dimension ref="A1:${columnName(width - 1)}${rows.length}"/>`;
    entries[`xl/worksheets/sheet${i + 1}.xml`] =
      '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' +
      `${dimension}<sheetData>${body}</sheetData></worksheet>`;
  });
  return zipOf(entries);
}

/** A workbook whose one sheet part inflates to `bytes` zero bytes: a zip bomb of a few hundred kilobytes. */
export const xlsxBomb = (bytes = 100 * 1024 * 1024) => zipBombOf("xl/worksheets/sheet1.xml", bytes);

// ------------------------------------------------------------ Office files for the previews
// Word and PowerPoint files whole enough for docx-preview and pptx-preview
// to draw: content types, relationships, styles, and for a presentation its
// master, layout and theme.

const W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";
const P_NS = "http://schemas.openxmlformats.org/presentationml/2006/main";
const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships";
const CT = "application/vnd.openxmlformats-officedocument";

/** `text` as XML character data. */
export const xmlText = (text) => String(text).replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;").replaceAll('"', "&quot;");

const relationships = (rels) =>
  `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="${PKG_REL}">` +
  rels
    .map(({ id, type, target, external }) => `<Relationship Id="${id}" Type="${type}" Target="${xmlText(target)}"${external ? ' TargetMode="External"' : ""}/>`)
    .join("") +
  `</Relationships>`;

const contentTypes = (defaults, overrides) =>
  `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
  `<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>` +
  Object.entries(defaults).map(([ext, type]) => `<Default Extension="${ext}" ContentType="${type}"/>`).join("") +
  Object.entries(overrides).map(([part, type]) => `<Override PartName="/${part}" ContentType="${type}"/>`).join("") +
  `</Types>`;

const WORD_STYLES =
  `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:styles xmlns:w="${W_NS}">` +
  `<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:rPr><w:sz w:val="22"/></w:rPr></w:style>` +
  `<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:pPr><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:sz w:val="40"/></w:rPr></w:style>` +
  `<w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/><w:tblPr><w:tblBorders>` +
  ["top", "left", "bottom", "right", "insideH", "insideV"].map((side) => `<w:${side} w:val="single" w:sz="4" w:space="0" w:color="000000"/>`).join("") +
  `</w:tblBorders></w:tblPr></w:style></w:styles>`;

const wordRun = (text) => `<w:r><w:t xml:space="preserve">${xmlText(text)}</w:t></w:r>`;
const wordParagraph = (text, style) => `<w:p>${style ? `<w:pPr><w:pStyle w:val="${style}"/></w:pPr>` : ""}${wordRun(text)}</w:p>`;

/**
 * A Word document whose body is `body` (WordprocessingML), with a page size,
 * styles (Normal, Heading1, TableGrid), and the extra relationships and
 * parts given.
 */
function wordPackage(body, { rels = [], parts = {}, defaults = {} } = {}) {
  const document =
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="${W_NS}" xmlns:r="${R_NS}"><w:body>${body}` +
    `<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/></w:sectPr>` +
    `</w:body></w:document>`;
  return zipOf({
    "[Content_Types].xml": contentTypes(defaults, {
      "word/document.xml": `${CT}.wordprocessingml.document.main+xml`,
      "word/styles.xml": `${CT}.wordprocessingml.styles+xml`,
    }),
    "_rels/.rels": relationships([{ id: "rId1", type: `${REL}/officeDocument`, target: "word/document.xml" }]),
    "word/document.xml": document,
    "word/_rels/document.xml.rels": relationships([{ id: "rIdStyles", type: `${REL}/styles`, target: "styles.xml" }, ...rels]),
    "word/styles.xml": WORD_STYLES,
    ...parts,
  });
}

/** A Word document: a Heading 1 `heading`, then a bordered table of `rows` (lists of cell texts). */
export function docxWithHeadingAndTable(heading, rows) {
  const table =
    `<w:tbl><w:tblPr><w:tblStyle w:val="TableGrid"/><w:tblW w:w="0" w:type="auto"/></w:tblPr><w:tblGrid>` +
    rows[0].map(() => `<w:gridCol w:w="3000"/>`).join("") +
    `</w:tblGrid>` +
    rows.map((cells) => `<w:tr>${cells.map((c) => `<w:tc><w:tcPr><w:tcW w:w="3000" w:type="dxa"/></w:tcPr>${wordParagraph(c)}</w:tc>`).join("")}</w:tr>`).join("") +
    `</w:tbl>`;
  return wordPackage(wordParagraph(heading, "Heading1") + table + wordParagraph(""));
}

/**
 * A Word document with a paragraph `text`, an HTML "altChunk" part `chunkHtml`
 * (docx-preview puts it in a frame of its own), and a paragraph per entry of
 * `links` ({text, target}): a hyperlink whose relationship's target is
 * `target` as written (a javascript: address, say).
 */
export function docxWithAltChunkAndLinks({ text, chunkHtml, links }) {
  const body =
    wordParagraph(text) +
    `<w:altChunk r:id="rIdChunk"/>` +
    links
      .map(({ text: linkText }, i) => `<w:p><w:hyperlink r:id="rIdLink${i + 1}"><w:r><w:rPr><w:color w:val="0563C1"/><w:u w:val="single"/></w:rPr><w:t>${xmlText(linkText)}</w:t></w:r></w:hyperlink></w:p>`)
      .join("");
  return wordPackage(body, {
    rels: [
      { id: "rIdChunk", type: `${REL}/aFChunk`, target: "chunk.html" },
      ...links.map(({ target }, i) => ({ id: `rIdLink${i + 1}`, type: `${REL}/hyperlink`, target, external: true })),
    ],
    parts: { "word/chunk.html": chunkHtml },
    defaults: { html: "text/html" },
  });
}

/** An Office file whose part `part` inflates to `bytes` (80 MiB) from a few kilobytes. */
export function zipBombOf(part, bytes = 80 * 1024 * 1024) {
  return zipOf({ "[Content_Types].xml": "<Types/>", [part]: Buffer.alloc(bytes) });
}

/** A Word file whose document part inflates to 80 MiB. */
export const zipBombDocx = () => zipBombOf("word/document.xml");

/**
 * zipBombDocx with the document part's local header calling it stored: a
 * reader walking the local headers sees a few kilobytes, while one that
 * goes by the central directory (as the Office libraries do) inflates it.
 */
export function hiddenZipBombDocx() {
  const zip = zipBombDocx();
  const name = Buffer.from("word/document.xml", "utf8");
  for (let at = 0; at + 30 <= zip.length; at++) {
    if (zip.readUInt32LE(at) === 0x04034b50 && zip.subarray(at + 30, at + 30 + name.length).equals(name)) {
      zip.writeUInt16LE(0, at + 8);
      return zip;
    }
  }
  throw new Error("the bomb has no document part");
}

const THEME =
  `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><a:theme xmlns:a="${A_NS}" name="Plain"><a:themeElements>` +
  `<a:clrScheme name="Plain">` +
  [["dk1", "000000"], ["lt1", "FFFFFF"], ["dk2", "1F497D"], ["lt2", "EEECE1"], ["accent1", "4F81BD"], ["accent2", "C0504D"],
    ["accent3", "9BBB59"], ["accent4", "8064A2"], ["accent5", "4BACC6"], ["accent6", "F79646"], ["hlink", "0000FF"], ["folHlink", "800080"]]
    .map(([name, rgb]) => `<a:${name}><a:srgbClr val="${rgb}"/></a:${name}>`)
    .join("") +
  `</a:clrScheme><a:fontScheme name="Plain"><a:majorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>` +
  `<a:minorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>` +
  // Three of each style, as every theme has (the reader takes a lone one for no list).
  `<a:fmtScheme name="Plain"><a:fillStyleLst>${`<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>`.repeat(3)}</a:fillStyleLst>` +
  `<a:lnStyleLst>${[9525, 25400, 38100].map((w) => `<a:ln w="${w}"><a:solidFill><a:schemeClr val="phClr"/></a:solidFill></a:ln>`).join("")}</a:lnStyleLst>` +
  `<a:effectStyleLst>${`<a:effectStyle><a:effectLst/></a:effectStyle>`.repeat(3)}</a:effectStyleLst>` +
  `<a:bgFillStyleLst>${`<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>`.repeat(3)}</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>`;

const EMPTY_TREE = `<p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree>`;
const SLIDE_XMLNS = `xmlns:a="${A_NS}" xmlns:r="${R_NS}" xmlns:p="${P_NS}"`;

/** A text box at row `index` of a slide; `link`, when given, is the id of the relationship its text links to. */
function textBox(text, index, link) {
  const click = link ? `<a:hlinkClick r:id="${link}"/>` : "";
  return (
    `<p:sp><p:nvSpPr><p:cNvPr id="${index + 2}" name="Text ${index + 1}"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>` +
    `<p:spPr><a:xfrm><a:off x="914400" y="${685800 + index * 914400}"/><a:ext cx="7315200" cy="731520"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr>` +
    `<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:rPr lang="en-US" sz="2800">${click}</a:rPr><a:t>${xmlText(text)}</a:t></a:r></a:p></p:txBody></p:sp>`
  );
}

/**
 * A presentation of 16:9 slides, one per entry of `slides`, each a list of
 * texts drawn as text boxes one below the other. A text given as {text,
 * link} links to the address `link` (as written).
 */
export function presentationOf(slides) {
  const entries = {
    "_rels/.rels": relationships([{ id: "rId1", type: `${REL}/officeDocument`, target: "ppt/presentation.xml" }]),
    "ppt/presentation.xml":
      `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:presentation ${SLIDE_XMLNS}>` +
      `<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rIdMaster"/></p:sldMasterIdLst><p:sldIdLst>` +
      slides.map((_, i) => `<p:sldId id="${256 + i}" r:id="rIdSlide${i + 1}"/>`).join("") +
      `</p:sldIdLst><p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/>` +
      `<p:defaultTextStyle><a:defPPr><a:defRPr lang="en-US"/></a:defPPr><a:lvl1pPr><a:defRPr sz="1800"><a:solidFill><a:schemeClr val="tx1"/></a:solidFill></a:defRPr></a:lvl1pPr></p:defaultTextStyle></p:presentation>`,
    "ppt/_rels/presentation.xml.rels": relationships([
      { id: "rIdMaster", type: `${REL}/slideMaster`, target: "slideMasters/slideMaster1.xml" },
      { id: "rIdTheme", type: `${REL}/theme`, target: "theme/theme1.xml" },
      ...slides.map((_, i) => ({ id: `rIdSlide${i + 1}`, type: `${REL}/slide`, target: `slides/slide${i + 1}.xml` })),
    ]),
    "ppt/theme/theme1.xml": THEME,
    "ppt/slideMasters/slideMaster1.xml":
      `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sldMaster ${SLIDE_XMLNS}><p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val="FFFFFF"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>${EMPTY_TREE}</p:cSld>` +
      `<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>` +
      `<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rIdLayout"/></p:sldLayoutIdLst><p:txStyles><p:titleStyle/><p:bodyStyle/><p:otherStyle/></p:txStyles></p:sldMaster>`,
    "ppt/slideMasters/_rels/slideMaster1.xml.rels": relationships([
      { id: "rIdLayout", type: `${REL}/slideLayout`, target: "../slideLayouts/slideLayout1.xml" },
      { id: "rIdTheme", type: `${REL}/theme`, target: "../theme/theme1.xml" },
    ]),
    "ppt/slideLayouts/slideLayout1.xml": `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sldLayout ${SLIDE_XMLNS} type="blank"><p:cSld name="Blank">${EMPTY_TREE}</p:cSld></p:sldLayout>`,
    "ppt/slideLayouts/_rels/slideLayout1.xml.rels": relationships([{ id: "rIdMaster", type: `${REL}/slideMaster`, target: "../slideMasters/slideMaster1.xml" }]),
  };
  const overrides = {
    "ppt/presentation.xml": `${CT}.presentationml.presentation.main+xml`,
    "ppt/theme/theme1.xml": `${CT}.theme+xml`,
    "ppt/slideMasters/slideMaster1.xml": `${CT}.presentationml.slideMaster+xml`,
    "ppt/slideLayouts/slideLayout1.xml": `${CT}.presentationml.slideLayout+xml`,
  };
  slides.forEach((texts, i) => {
    const name = `ppt/slides/slide${i + 1}.xml`;
    const links = [];
    const shapes = texts.map((item, row) => {
      if (typeof item === "string") return textBox(item, row);
      const id = `rIdLink${row + 1}`;
      links.push({ id, type: `${REL}/hyperlink`, target: item.link, external: true });
      return textBox(item.text, row, id);
    });
    entries[name] =
      `<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld ${SLIDE_XMLNS}><p:cSld><p:spTree>` +
      `<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>${shapes.join("")}</p:spTree></p:cSld></p:sld>`;
    entries[`ppt/slides/_rels/slide${i + 1}.xml.rels`] = relationships([
      { id: "rIdLayout", type: `${REL}/slideLayout`, target: "../slideLayouts/slideLayout1.xml" },
      ...links,
    ]);
    overrides[name] = `${CT}.presentationml.slide+xml`;
  });
  return zipOf({ "[Content_Types].xml": contentTypes({}, overrides), ...entries });
}

/** A file named like a presentation that is no zip archive at all. */
export const UNREADABLE_PPTX = Buffer.from("This is not a presentation: no zip archive, no slides.\n", "utf8");

// ------------------------------------------------------------ PDF documents

const pdfString = (text) => `(${String(text).replace(/[\\()]/g, (c) => `\\${c}`)})`;

/**
 * A PDF whose `pages` are texts (one line each, Helvetica) on pages of
 * `size` points, with `links` on them: { on (page number), rect [x1 y1 x2 y2],
 * and goTo (a page number, as a destination), goToAction (the same as a GoTo
 * action) or uri (a URI action) }. `passwordProtected` adds a standard
 * security handler whose user password is not empty, so the document opens
 * only with a password.
 */
export function pdfOf({ pages, links = [], size = [612, 792], passwordProtected = false }) {
  const pageObject = (n) => 4 + 2 * (n - 1);
  const destination = (n) => `[${pageObject(n)} 0 R /XYZ 0 ${size[1]} 0]`;
  const annotation = (link) => {
    const target =
      link.goTo !== undefined
        ? `/Dest ${destination(link.goTo)}`
        : link.goToAction !== undefined
          ? `/A << /S /GoTo /D ${destination(link.goToAction)} >>`
          : `/A << /S /URI /URI ${pdfString(link.uri)} >>`;
    return `<< /Type /Annot /Subtype /Link /Rect [${link.rect.join(" ")}] /Border [0 0 0] ${target} >>`;
  };
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    `<< /Type /Pages /Kids [${pages.map((_, i) => `${pageObject(i + 1)} 0 R`).join(" ")}] /Count ${pages.length} >>`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  pages.forEach((text, i) => {
    const annots = links.filter((link) => link.on === i + 1).map(annotation);
    const content = `BT /F1 24 Tf 72 ${size[1] - 92} Td ${pdfString(text)} Tj ET`;
    objects.push(
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${size.join(" ")}] /Contents ${pageObject(i + 1) + 1} 0 R ` +
        `/Resources << /Font << /F1 3 0 R >> >>${annots.length ? ` /Annots [${annots.join(" ")}]` : ""} >>`,
      `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    );
  });
  let trailerExtra = "";
  if (passwordProtected) {
    const filler = "<" + "ab".repeat(32) + ">";
    objects.push(`<< /Filter /Standard /V 1 /R 2 /O ${filler} /U ${filler} /P -4 >>`);
    trailerExtra = ` /Encrypt ${objects.length} 0 R /ID [<${"01".repeat(16)}> <${"01".repeat(16)}>]`;
  }
  let pdf = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(pdf.length);
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) pdf += `${String(at).padStart(10, "0")} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R${trailerExtra} >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, "latin1");
}

/** Where linkedPdf's links are, in PDF points [x1 y1 x2 y2] from the bottom left of a 612 × 792 page; `back` is on page 2. */
export const PDF_LINK_AREAS = Object.freeze({
  toPage2: [72, 600, 300, 640],
  script: [72, 520, 300, 560],
  web: [72, 440, 300, 480],
  ftp: [72, 360, 300, 400],
  back: [72, 600, 300, 640],
});

/**
 * A two-page PDF whose first page links to page 2 (a destination), to a
 * javascript: address, to `web` and to an ftp: address; page 2 links back to
 * page 1 by a GoTo action. The script would set window.__pdfScriptRan.
 */
export function linkedPdf(web) {
  const at = PDF_LINK_AREAS;
  return pdfOf({
    pages: ["Links here", "The target page"],
    links: [
      { on: 1, rect: at.toPage2, goTo: 2 },
      { on: 1, rect: at.script, uri: "javascript:window.__pdfScriptRan=1" },
      { on: 1, rect: at.web, uri: web },
      { on: 1, rect: at.ftp, uri: "ftp://example.com/file" },
      { on: 2, rect: at.back, goToAction: 1 },
    ],
  });
}
