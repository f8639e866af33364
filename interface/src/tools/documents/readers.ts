/**
 * The readers read_file hands every file that is not plain text to: images
 * as pictures for the model, PDF, Word, Excel and PowerPoint files as text,
 * archives as their listing. Each answers a text (an image as blocks) and
 * never throws; a failure is a text that begins with "Error".
 *
 * Every reader is bounded: files larger than the reader's limit are refused
 * before they are read, zip parts are inflated under a size limit, sheets are
 * parsed in a worker that is ended after its time, and the command-line tools
 * run under the command runner's time-outs.
 */

import {
  isWindows,
  readFile,
  runArgvCommand,
  runShellCommand,
  stat,
  tempDir,
  writeFile,
  type CommandOutput,
} from "../../platform";
import { toBase64 } from "../../platform/base64";
import { createLogger } from "../../platform/logger";
import type { ToolResult } from "../types";
import { readZipEntries, ZipLimitError } from "./zipEntries";
import { imageTempName } from "./imageCommands";
import type { SheetRequest, SheetTable } from "./sheetText";
import { errorMessage } from "../../base/errors";

const log = createLogger("documents");

export const IMAGE_INLINE_LIMIT_BYTES = 2_097_152;
export const IMAGE_RESIZE_WIDTH = 1280;
/** Largest Word, PowerPoint or Excel file read. */
export const OFFICE_FILE_LIMIT_BYTES = 64 * 1024 * 1024;
/** Largest PDF handed to the text extractors. */
export const PDF_FILE_LIMIT_BYTES = 256 * 1024 * 1024;
/** Largest image read for the model (a larger one is not a picture anyone sends). */
export const IMAGE_FILE_LIMIT_BYTES = 64 * 1024 * 1024;
/** Largest inflated document part (document.xml, a slide). */
export const XML_PART_LIMIT_BYTES = 64 * 1024 * 1024;
/** Seconds a sheet may take to parse before its worker is ended. */
export const SHEET_PARSE_SECONDS = 30;

const MEDIA_TYPES: Record<string, string> = {
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".jpeg": "image/jpeg",
  ".gif": "image/gif",
  ".webp": "image/webp",
  ".bmp": "image/bmp",
  ".svg": "image/svg+xml",
};

export function mediaTypeOf(extension: string): string {
  return MEDIA_TYPES[extension] ?? "image/png";
}

const mebibytes = (bytes: number): string => `${Math.round(bytes / (1024 * 1024))} MiB`;

/** The Python interpreter's name on this platform. */
export const pythonProgram = (): string => (isWindows() ? "python" : "python3");

// ------------------------------------------------------------------ images

/** A path inside double quotes, as the image commands of the read path write it. */
const doubleQuoted = (path: string): string => `"${path}"`;

/**
 * The picture's Base64: as it is up to 2 MiB; a larger one resampled to
 * `width` pixels wide through a temporary file, or as it is when that fails.
 */
export async function readImageForModel(bytes: Uint8Array, width: number): Promise<{ data: string; resized: boolean }> {
  if (bytes.length <= IMAGE_INLINE_LIMIT_BYTES) return { data: toBase64(bytes), resized: false };
  let temporary: string | null = null;
  try {
    temporary = `${await tempDir()}${imageTempName("tarnix-resize", ".png")}`;
    await writeFile(temporary, bytes);
    const command = isWindows()
      ? windowsResampleCommand(temporary, width)
      : `sips --resampleWidth ${width} ${doubleQuoted(temporary)} --out ${doubleQuoted(temporary)}`;
    const output = await runShellCommand({ command, timeout: 15, ...(isWindows() ? { sandboxEnabled: false } : {}) });
    if (output.code !== 0) throw new Error(output.stderr || output.stdout || `exit code ${output.code}`);
    return { data: toBase64(await readFile(temporary)), resized: true };
  } catch (error) {
    log.warn("image resize failed, sending the picture as it is:", errorMessage(error));
    return { data: toBase64(bytes), resized: false };
  } finally {
    if (temporary !== null) await removeTemporary(temporary);
  }
}

const powerShellLiteral = (text: string): string => `'${text.replace(/'/g, "''")}'`;

function windowsResampleCommand(path: string, width: number): string {
  const p = powerShellLiteral(path);
  const script =
    "Add-Type -AssemblyName System.Drawing; " +
    `$src = [System.Drawing.Image]::FromFile(${p}); ` +
    `$w = ${width}; $h = [int]($src.Height * $w / $src.Width); ` +
    "$dst = New-Object System.Drawing.Bitmap($w, $h); $g = [System.Drawing.Graphics]::FromImage($dst); " +
    "$g.InterpolationMode = [System.Drawing.Drawing2D.InterpolationMode]::HighQualityBicubic; " +
    "$g.DrawImage($src, 0, 0, $w, $h); $g.Dispose(); $src.Dispose(); " +
    `$dst.Save(${p}, [System.Drawing.Imaging.ImageFormat]::Png); $dst.Dispose()`;
  return `powershell -NoProfile -NonInteractive -Command "${script.replace(/"/g, '\\"')}"`;
}

async function removeTemporary(path: string): Promise<void> {
  const command = isWindows() ? `powershell -NoProfile -Command "Remove-Item -Force ${powerShellLiteral(path)}"` : `rm -f ${doubleQuoted(path)}`;
  await runShellCommand({ command, timeout: 5, ...(isWindows() ? { sandboxEnabled: false } : {}) }).catch(() => undefined);
}

/** read_file's answer for a picture: a text block naming it, then the image block. */
export async function readImageFile(path: string, extension: string): Promise<ToolResult> {
  try {
    const size = (await stat(path)).size;
    if (size > IMAGE_FILE_LIMIT_BYTES) return `Error reading file: the image is larger than ${mebibytes(IMAGE_FILE_LIMIT_BYTES)}`;
    const { data, resized } = await readImageForModel(await readFile(path), IMAGE_RESIZE_WIDTH);
    const mediaType = mediaTypeOf(extension);
    const note = resized ? ` (auto-resized to ${IMAGE_RESIZE_WIDTH}px width)` : "";
    return [
      { type: "text", text: `Image: ${path} (${Math.round(size / 1024)}KB, ${mediaType})${note}` },
      { type: "image", source: { type: "base64", media_type: mediaType, data } },
    ];
  } catch (error) {
    return `Error reading file: ${errorMessage(error)}`;
  }
}

// --------------------------------------------------------------------- PDF

const PDFPLUMBER_SCRIPT = [
  "import sys, pdfplumber",
  "with pdfplumber.open(sys.argv[1]) as pdf:",
  "    print('\\n'.join((page.extract_text() or '') for page in pdf.pages))",
].join("\n");

const usable = (output: CommandOutput): boolean => output.code === 0 && output.stdout.trim() !== "";

export async function readPdfText(path: string): Promise<string> {
  try {
    const size = (await stat(path)).size;
    if (size > PDF_FILE_LIMIT_BYTES) return `Error: Cannot read PDF as text: the file is larger than ${mebibytes(PDF_FILE_LIMIT_BYTES)}.`;
  } catch (error) {
    return `Error reading file: ${errorMessage(error)}`;
  }
  if (!isWindows()) {
    try {
      const output = await runArgvCommand({ program: "pdftotext", args: [path, "-"], timeout: 30 });
      if (usable(output)) return output.stdout;
    } catch (error) {
      log.debug("pdftotext failed:", errorMessage(error));
    }
  }
  try {
    const output = await runArgvCommand({ program: pythonProgram(), args: ["-c", PDFPLUMBER_SCRIPT, path], timeout: 30 });
    if (usable(output)) return output.stdout;
  } catch (error) {
    log.debug("pdfplumber failed:", errorMessage(error));
  }
  return isWindows()
    ? "Error: Cannot read PDF as text. Please install Python and run: pip install pdfplumber"
    : "Error: Cannot read PDF as text. Install pdftotext (brew install poppler) or: pip3 install pdfplumber";
}

// ------------------------------------------------------------ Office files

export async function readOfficeFile(path: string, extension: string): Promise<string> {
  if (extension === ".xlsx" || extension === ".xls") return readExcelFile(path);
  if (extension === ".docx") return readWordFile(path);
  if (extension === ".pptx") return readPowerPointFile(path);
  return `Error: Unsupported Office format: ${extension}`;
}

/** The file's bytes, refused above the Office limit. */
export async function officeBytes(path: string): Promise<Uint8Array> {
  const size = (await stat(path)).size;
  if (size > OFFICE_FILE_LIMIT_BYTES) throw new Error(`the file is larger than ${mebibytes(OFFICE_FILE_LIMIT_BYTES)}`);
  return readFile(path);
}

/** What a part of an Office archive, and all of them together, may inflate to. */
export const XML_LIMITS = { maxEntryBytes: XML_PART_LIMIT_BYTES, maxTotalBytes: XML_PART_LIMIT_BYTES * 2 };

export async function readExcelFile(path: string): Promise<string> {
  try {
    const { text } = await parseWorkbookInWorker({ data: await officeBytes(path), as: "text" });
    if (typeof text !== "string") throw new Error("the workbook could not be read");
    return text;
  } catch (error) {
    return `Error reading Excel file: ${errorMessage(error)}`;
  }
}

/** What the sheet worker answers: the workbook's text or its tables. */
export interface SheetAnswer {
  text?: string;
  tables?: SheetTable[];
}

/**
 * Parses the workbook in a worker of its own, ended when it answers, when its
 * time is up or when `signal` aborts (the promise then rejects with the
 * signal's reason). The bytes are handed over, not copied.
 */
export function parseWorkbookInWorker(request: SheetRequest, signal?: AbortSignal): Promise<SheetAnswer> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(signal.reason);
      return;
    }
    const worker = new Worker(new URL("./sheetWorker.ts", import.meta.url), { type: "module" });
    const timer = setTimeout(() => {
      finish();
      reject(new Error(`reading the workbook took longer than ${SHEET_PARSE_SECONDS} seconds`));
    }, SHEET_PARSE_SECONDS * 1000);
    const abort = () => {
      finish();
      reject(signal?.reason);
    };
    function finish() {
      clearTimeout(timer);
      signal?.removeEventListener("abort", abort);
      worker.terminate();
    }
    signal?.addEventListener("abort", abort);
    worker.onmessage = (event: MessageEvent<SheetAnswer & { error?: string }>) => {
      finish();
      if (event.data && event.data.error === undefined) resolve(event.data);
      else reject(new Error(event.data?.error ?? "the workbook could not be read"));
    };
    worker.onerror = (event) => {
      finish();
      event.preventDefault();
      reject(new Error(event.message || "the workbook could not be read"));
    };
    worker.postMessage(request, [request.data.buffer]);
  });
}

const PARAGRAPH_START = /<w:p[\s>]/;
const WORD_TEXT_RUN = /<w:t[^>]*>([^<]*)<\/w:t>/g;

/** The paragraphs of a document.xml that carry text, one per line. */
export function wordXmlText(xml: string): string {
  const kept: string[] = [];
  for (const piece of xml.split(PARAGRAPH_START)) {
    const text = Array.from(piece.matchAll(WORD_TEXT_RUN), (m) => m[1]).join("");
    if (text.trim() !== "") kept.push(text);
  }
  return kept.length === 0 ? "Document is empty or contains only images/embedded objects." : kept.join("\n");
}

export async function readWordFile(path: string): Promise<string> {
  try {
    const entries = readZipEntries(await officeBytes(path), (name) => name === "word/document.xml", XML_LIMITS);
    const xml = entries.get("word/document.xml");
    if (!xml) return "Error: Invalid docx file — word/document.xml not found.";
    return wordXmlText(new TextDecoder("utf-8").decode(xml));
  } catch (error) {
    return `Error reading Word file: ${errorMessage(error)}`;
  }
}

const SLIDE_ENTRY = /^ppt\/slides\/slide(\d+)\.xml$/;
const SHAPE = /<p:sp[\s>][\s\S]*?<\/p:sp>/g;
const DRAWING_TEXT_RUN = /<a:t>([^<]*)<\/a:t>|<a:t\s[^>]*>([^<]*)<\/a:t>/g;
const DRAWING_PARAGRAPH = /<a:p[\s>][\s\S]*?<\/a:p>/g;

/** The texts of a slide's shapes, each shape's paragraphs on lines of their own. */
export function slideXmlTexts(xml: string): string[] {
  const texts: string[] = [];
  for (const shape of xml.match(SHAPE) ?? []) {
    const paragraphs = (shape.match(DRAWING_PARAGRAPH) ?? []).map((p) =>
      Array.from(p.matchAll(DRAWING_TEXT_RUN), (m) => m[1] ?? m[2] ?? "").join(""),
    );
    const text = paragraphs.join("\n");
    if (text.trim() !== "") texts.push(text);
  }
  return texts;
}

/**
 * The slides in order, each "=== Slide {i} ===" followed by the texts of its
 * shapes. Read from the slide parts of the archive.
 */
export async function readPowerPointFile(path: string): Promise<string> {
  try {
    const entries = readZipEntries(await officeBytes(path), (name) => SLIDE_ENTRY.test(name), XML_LIMITS);
    const slides = [...entries.entries()]
      .map(([name, xml]) => ({ number: Number(SLIDE_ENTRY.exec(name)?.[1] ?? 0), xml }))
      .sort((a, b) => a.number - b.number);
    const lines: string[] = [];
    const decoder = new TextDecoder("utf-8");
    slides.forEach((slide, index) => {
      lines.push(`=== Slide ${index + 1} ===`);
      lines.push(...slideXmlTexts(decoder.decode(slide.xml)));
    });
    const text = lines.join("\n");
    if (text.trim() === "") return "Error extracting pptx: Unknown error";
    return text;
  } catch (error) {
    if (error instanceof ZipLimitError) return `Error extracting pptx: ${error.message}`;
    return `Error extracting pptx: ${errorMessage(error).slice(0, 500) || "Unknown error"}`;
  }
}

// ---------------------------------------------------------------- archives

/** How an archive is listed, or null when its kind is not listed. */
export function archiveListCommand(path: string, extension: string): { program: string; args: string[] } | null {
  if (extension === ".zip") return { program: "unzip", args: ["-l", path] };
  if (extension === ".tar" || extension === ".tar.gz" || extension === ".tgz") return { program: "tar", args: ["-tf", path] };
  if (extension === ".gz" && !path.toLowerCase().endsWith(".tar.gz")) return { program: "file", args: [path] };
  return null;
}

export async function listArchive(path: string, extension: string): Promise<string> {
  try {
    let output: CommandOutput;
    if (isWindows() && extension === ".zip") {
      const script =
        "Add-Type -AssemblyName System.IO.Compression.FileSystem; " +
        `$z = [System.IO.Compression.ZipFile]::OpenRead(${powerShellLiteral(path)}); ` +
        "$z.Entries | Format-Table FullName, Length -AutoSize | Out-String -Width 4096; $z.Dispose()";
      output = await runShellCommand({ command: `powershell -NoProfile -NonInteractive -Command "${script.replace(/"/g, '\\"')}"`, timeout: 15, sandboxEnabled: false });
    } else {
      const command = archiveListCommand(path, extension);
      if (!command) return `Archive listing not supported for ${extension}. Use run_command to extract.`;
      output = await runArgvCommand({ ...command, timeout: 15 });
    }
    if (output.code === 0) return output.stdout === "" ? "Archive is empty." : output.stdout;
    return `Error listing archive: ${output.stderr || "Unknown error"}`;
  } catch {
    return "Error: Could not list archive contents.";
  }
}

