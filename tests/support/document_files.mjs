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
