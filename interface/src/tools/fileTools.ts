/**
 * The file tools: read, write and edit a file, list a folder, search file
 * contents and find files by name. The dispatcher has checked the path
 * before a tool runs, so the tools do no permission work of their own; they
 * only take absolute paths, so that what was checked is what is used.
 *
 * grep and find run as programs with argument lists, never through a shell,
 * and every value from the model follows "-e", "--" or the option it belongs
 * to, so no pattern or path is ever read as an option.
 */

import {
  exists,
  isWindows,
  readDir,
  readTextFile,
  runArgvCommand,
  stat,
  type ArgvCommandArgs,
  type CommandOutput,
  writeUserFile,
} from "../platform";
import { callSignalOf } from "../permissions/agentRuns";
import { normalizeFsPath } from "../permissions/pathSafety";
import { runCommandTool, shouldIsolateNetwork, shouldSandbox } from "./runCommand";
import { peekToolService, type ToolServices } from "./services";
import { TOOL_NAMES } from "./common/toolNames";
import type { ToolContext, ToolDefinition, ToolResult } from "./types";
import { errorMessage } from "../base/errors";

/** Lines a paged read takes when no limit is given. */
export const DEFAULT_PAGE_LINES = 2000;
/** Larger text files are read only in pages. */
export const WHOLE_FILE_LIMIT_BYTES = 262_144;
const SEARCH_DEFAULT_RESULTS = 50;
const FIND_DEFAULT_RESULTS = 100;
const MAX_RESULTS = 500;
const SEARCH_TIMEOUT_SECONDS = 15;

// ---------------------------------------------------------------- helpers

/** 1536 bytes give "1.5KB". */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes}B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)}KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)}MB`;
}

/** From the last "." of the whole path, lower-cased; "" without one. */
export function fileExtension(path: string): string {
  const dot = path.lastIndexOf(".");
  return dot === -1 ? "" : path.slice(dot).toLowerCase();
}

/**
 * The path a file tool works on: an absolute path in the form the path check
 * compared (backslashes as "/", "." and ".." resolved by text, repeated and
 * trailing slashes gone), so that what was checked is what is used.
 * Anything else (a relative path, "~", an option-like word) is refused, so
 * it never reaches the file system or a command line.
 */
export function toolPath(value: unknown): { path: string } | { error: string } {
  const text = typeof value === "string" ? value.replace(/\\/g, "/") : "";
  const absolute = text.startsWith("/") || (isWindows() && /^[A-Za-z]:\//.test(text));
  if (!absolute) return { error: `Error: path must be an absolute path, got ${JSON.stringify(value ?? null)}` };
  return { path: normalizeFsPath(text) };
}

// The loops writing a file right now, by path.
const fileEditLocks = new Map<string, string>();

const lockKey = (path: string): string => path.replace(/\\/g, "/");

/**
 * Takes the path for a loop. Answers the id of another loop that holds it,
 * or nothing when it is free or already this loop's. A call without a loop
 * id is not checked and takes nothing.
 */
export function acquireFileLock(path: string, loopId: string | undefined): string | undefined {
  if (!loopId) return undefined;
  const key = lockKey(path);
  const holder = fileEditLocks.get(key);
  if (holder !== undefined && holder !== loopId) return holder;
  fileEditLocks.set(key, loopId);
  return undefined;
}

/** Gives the path back; only the loop that holds it can. */
export function releaseFileLock(path: string, loopId: string | undefined): void {
  if (!loopId) return;
  const key = lockKey(path);
  if (fileEditLocks.get(key) === loopId) fileEditLocks.delete(key);
}

/** Runs a write under the path's lock; another loop's lock refuses it. */
async function withFileLock(path: string, context: ToolContext, write: () => Promise<string>): Promise<string> {
  if (acquireFileLock(path, context.loopId) !== undefined) return `Error: ${path} 正在被其他代理编辑，请稍后重试。`;
  try {
    return await write();
  } finally {
    releaseFileLock(path, context.loopId);
  }
}

/** The number of matches to report: the given count, else the default, within 1..500. */
export function resultLimit(value: unknown, fallback: number): number {
  const n = value === undefined ? Number.NaN : Math.floor(Number(value));
  const limit = Number.isFinite(n) && n !== 0 ? n : fallback;
  return Math.min(MAX_RESULTS, Math.max(1, limit));
}

/** A pattern is one line: a line break would make grep read several patterns. */
const oneLine = (text: string): string => text.replace(/[\r\n]/g, " ");

/** A PowerShell single-quoted literal (PowerShell also takes the typographic single quotes as quotes). */
const powerShellLiteral = (text: string): string => `'${text.replace(/['\u2018\u2019\u201A\u201B]/g, "$&$&")}'`;

function powerShell(script: string): Pick<ArgvCommandArgs, "program" | "args"> {
  return { program: "powershell", args: ["-NoProfile", "-NonInteractive", "-Command", script] };
}

/** How grep is run for a search; on Windows a PowerShell equivalent. */
export function searchCommand(pattern: string, path: string, include: string | null, limit: number): Pick<ArgvCommandArgs, "program" | "args"> {
  if (isWindows()) {
    const filter = include !== null ? ` -Include ${powerShellLiteral(include)}` : "";
    return powerShell(
      `Get-ChildItem -LiteralPath ${powerShellLiteral(path)} -Recurse -File${filter} | ` +
        `Select-String -Pattern ${powerShellLiteral(pattern)} | Select-Object -First ${limit} | ` +
        "ForEach-Object { \"$($_.Path):$($_.LineNumber):$($_.Line)\" }",
    );
  }
  const args = ["-rn", "--color=never"];
  if (include !== null) args.push(`--include=${include}`);
  args.push("-e", pattern, "--", path);
  return { program: "grep", args };
}

/** How find is run for a name search; on Windows a PowerShell equivalent. */
export function findCommand(pattern: string, path: string, limit: number): Pick<ArgvCommandArgs, "program" | "args"> {
  if (isWindows()) {
    return powerShell(
      `Get-ChildItem -LiteralPath ${powerShellLiteral(path)} -Recurse -Name -Include ${powerShellLiteral(pattern)} | ` +
        "Where-Object { $_ -notmatch '(^|[\\\\/])(node_modules|\\.git)([\\\\/]|$)' } | " +
        `Select-Object -First ${limit}`,
    );
  }
  return {
    program: "find",
    args: ["--", path, "-name", pattern, "-not", "-path", "*/node_modules/*", "-not", "-path", "*/.git/*"],
  };
}

function runSearch(command: Pick<ArgvCommandArgs, "program" | "args">, context: ToolContext): Promise<CommandOutput> {
  return runArgvCommand(
    {
      ...command,
      timeout: SEARCH_TIMEOUT_SECONDS,
      sandboxEnabled: shouldSandbox(),
      networkIsolation: shouldIsolateNetwork(),
      extraWritablePaths: [],
    },
    { signal: callSignalOf(context) },
  );
}

/** The first `limit` lines of a command's output, or null when it printed nothing. */
function firstLines(stdout: string, limit: number): string[] | null {
  const text = stdout.replace(/\r\n/g, "\n").trim();
  return text === "" ? null : text.split("\n").slice(0, limit);
}

function stringInput(value: unknown, name: string): string {
  if (typeof value !== "string") throw `${name} must be a text`;
  return value;
}

// -------------------------------------------------------------- read_file

const IMAGE_EXTENSIONS = new Set([".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg"]);
const OFFICE_EXTENSIONS = new Set([".docx", ".xlsx", ".pptx", ".xls", ".doc"]);
const ARCHIVE_EXTENSIONS = new Set([".zip", ".tar", ".tar.gz", ".tgz", ".gz", ".7z", ".rar"]);

type Readers = ToolServices["documentReaders"];

function readers(extension: string): Readers {
  const found = peekToolService("documentReaders");
  if (!found) throw `no reader for ${extension} files is available`;
  return found;
}

/** The reader's answer for a file that is not plain text, or null for a text file. */
function readWithReader(path: string): Promise<ToolResult> | null {
  const extension = fileExtension(path);
  if (IMAGE_EXTENSIONS.has(extension)) return readers(extension).readImageFile(path, extension);
  if (extension === ".pdf") return readers(extension).readPdfText(path);
  if (OFFICE_EXTENSIONS.has(extension)) return readers(extension).readOfficeFile(path, extension);
  if (path.toLowerCase().endsWith(".tar.gz")) return readers(".tar.gz").listArchive(path, ".tar.gz");
  if (ARCHIVE_EXTENSIONS.has(extension)) return readers(extension).listArchive(path, extension);
  return null;
}

const optionalNumber = (value: unknown, min: number): number | undefined =>
  typeof value === "number" && !Number.isNaN(value) ? Math.max(min, Math.floor(value)) : undefined;

async function readFileTool(input: Record<string, unknown>): Promise<ToolResult> {
  const target = toolPath(input.path);
  if ("error" in target) return target.error;
  const { path } = target;
  try {
    const offset = optionalNumber(input.offset, 0);
    const limit = optionalNumber(input.limit, 1);
    const read = readWithReader(path);
    if (read) return await read;

    const size = (await stat(path)).size;
    const paged = offset !== undefined || limit !== undefined;
    if (size > WHOLE_FILE_LIMIT_BYTES && !paged) {
      const lineCount = (await readTextFile(path)).split("\n").length;
      return (
        `File is too large to read at once (${formatFileSize(size)}, ${lineCount} lines). ` +
        "Use offset and limit parameters to read specific portions, or use search_files to find relevant content.\n" +
        `Example: read_file(path, offset=0, limit=${DEFAULT_PAGE_LINES}) to read the first ${DEFAULT_PAGE_LINES} lines.`
      );
    }
    const text = await readTextFile(path);
    if (!paged) return text;
    const lines = text.split("\n");
    const start = offset ?? 0;
    const taken = lines.slice(start, start + (limit ?? DEFAULT_PAGE_LINES));
    const header = `[File: ${path} | ${formatFileSize(size)} | Lines ${start}-${start + taken.length - 1} of ${lines.length} total]`;
    return `${header}\n${taken.join("\n")}`;
  } catch (error) {
    return `Error reading file: ${errorMessage(error)}`;
  }
}

// ------------------------------------------------------------- write_file

const BINARY_EXTENSIONS = new Set([".docx", ".xlsx", ".pptx", ".zip", ".pdf", ".png", ".jpg", ".gif"]);
const BYTE_ORDER_MARK = "\uFEFF";

async function writeFileTool(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  const target = toolPath(input.path);
  if ("error" in target) return target.error;
  const { path } = target;
  const extension = fileExtension(path);
  if (BINARY_EXTENSIONS.has(extension)) {
    return (
      `Error: write_file only writes plain text. Cannot create ${extension} files directly. ` +
      "Use run_command to execute a script that generates the binary file programmatically."
    );
  }
  return withFileLock(path, context, async () => {
    try {
      const content = stringInput(input.content, "content");
      // Spreadsheet programs read a CSV as UTF-8 only with the mark in front.
      const data = extension === ".csv" && !content.startsWith(BYTE_ORDER_MARK) ? BYTE_ORDER_MARK + content : content;
      await writeUserFile(path, data);
      return `Successfully wrote ${content.length} characters to ${path}`;
    } catch (error) {
      return `Error writing file: ${errorMessage(error)}`;
    }
  });
}

// -------------------------------------------------------------- edit_file

/** Characters equal at the same positions, over the longer text's length; 0 when either is empty. */
export function lineSimilarity(a: string, b: string): number {
  if (a === "" || b === "") return 0;
  const [shorter, longer] = a.length <= b.length ? [a, b] : [b, a];
  let same = 0;
  for (let i = 0; i < shorter.length; i++) if (shorter[i] === longer[i]) same++;
  return same / longer.length;
}

function countOccurrences(text: string, part: string): { count: number; first: number } {
  let count = 0;
  let first = -1;
  for (let at = text.indexOf(part); at !== -1; at = text.indexOf(part, at + part.length)) {
    if (count === 0) first = at;
    count++;
  }
  return { count, first };
}

function mostSimilarLine(text: string, wanted: string): { line: string; score: number } | null {
  const wantedLines = wanted
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
  let best: { line: string; score: number } | null = null;
  for (const line of text.split("\n")) {
    const trimmed = line.trim();
    for (const w of wantedLines) {
      const score = lineSimilarity(trimmed, w);
      if (!best || score > best.score) best = { line: trimmed, score };
    }
  }
  return best;
}

async function editFileTool(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  const target = toolPath(input.path);
  if ("error" in target) return target.error;
  const { path } = target;
  return withFileLock(path, context, async () => {
    try {
      const oldContent = stringInput(input.old_content, "old_content");
      const newContent = stringInput(input.new_content, "new_content");
      if (oldContent === "") return "Error: old_content must not be empty.";
      if (!(await exists(path))) return `Error: File not found: ${path}`;
      const text = await readTextFile(path);
      const { count, first } = countOccurrences(text, oldContent);
      if (count === 0) {
        let answer =
          "Error: old_content not found in file. Make sure it matches exactly, including whitespace and indentation.";
        const similar = mostSimilarLine(text, oldContent);
        if (similar && similar.score > 0.5) answer += `\nMost similar line found:\n"${similar.line}"`;
        return answer;
      }
      if (count > 1) {
        return `Error: old_content matches ${count} locations. Please provide more surrounding context to make the match unique.`;
      }
      const edited = text.slice(0, first) + newContent + text.slice(first + oldContent.length);
      await writeUserFile(path, edited);
      const replaced = oldContent.split("\n").length;
      const added = newContent.split("\n").length;
      return `Successfully edited ${path}: replaced ${replaced} line(s) with ${added} line(s)`;
    } catch (error) {
      return `Error editing file: ${errorMessage(error)}`;
    }
  });
}

// --------------------------------------------------------- list_directory

const MISSING_FOLDER = /os error 3\b|ENOENT|no such file|cannot find the (?:path|file) specified|系统找不到指定的(?:路径|文件)/i;

async function listDirectoryTool(input: Record<string, unknown>): Promise<string> {
  const target = toolPath(input.path);
  if ("error" in target) return target.error;
  const { path } = target;
  try {
    const entries = await readDir(path);
    if (entries.length === 0) return `Directory "${path}" is empty.`;
    return [...entries]
      .sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: "base" }))
      .map((entry) => `${entry.isDirectory ? "[DIR]" : "[FILE]"} ${entry.name}`)
      .join("\n");
  } catch (error) {
    const message = errorMessage(error);
    if (MISSING_FOLDER.test(message)) return `Directory "${path}" does not exist (no contents to list).`;
    return `Error listing directory: ${message}`;
  }
}

// ----------------------------------------------------------- search_files

async function searchFilesTool(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  const target = toolPath(input.path);
  if ("error" in target) return target.error;
  try {
    const pattern = oneLine(stringInput(input.pattern, "pattern"));
    const include = typeof input.include === "string" && input.include !== "" ? oneLine(input.include) : null;
    const limit = resultLimit(input.max_results, SEARCH_DEFAULT_RESULTS);
    const output = await runSearch(searchCommand(pattern, target.path, include, limit), context);
    const lines = firstLines(output.stdout, limit);
    if (lines) return `Found ${lines.length}${lines.length >= limit ? "+" : ""} matches:\n${lines.join("\n")}`;
    if (output.code === 1) return "No matches found.";
    const stderr = output.stderr.trim();
    return stderr !== "" ? `Error: ${stderr}` : "No matches found.";
  } catch (error) {
    return `Error searching files: ${errorMessage(error)}`;
  }
}

// ------------------------------------------------------------- find_files

async function findFilesTool(input: Record<string, unknown>, context: ToolContext): Promise<string> {
  const target = toolPath(input.path);
  if ("error" in target) return target.error;
  try {
    const pattern = oneLine(stringInput(input.pattern, "pattern"));
    const limit = resultLimit(input.max_results, FIND_DEFAULT_RESULTS);
    const output = await runSearch(findCommand(pattern, target.path, limit), context);
    const lines = firstLines(output.stdout, limit);
    if (lines) return `Found ${lines.length}${lines.length >= limit ? "+" : ""} files:\n${lines.join("\n")}`;
    return "No files found matching the pattern.";
  } catch (error) {
    return `Error finding files: ${errorMessage(error)}`;
  }
}

// ------------------------------------------------------------ definitions

export const readFileToolDefinition: ToolDefinition = {
  name: TOOL_NAMES.READ_FILE,
  description:
    "读取文件内容。支持文本文件、图片（png/jpg/gif/webp，返回视觉内容）、PDF（提取文字）、Office 文档（.docx/.xlsx/.pptx，提取文字）和压缩包（.zip/.tar.gz，列出内容）。文本文件支持 offset（起始行号）和 limit（读取行数）参数进行分段读取。",
  inputSchema: {
    type: "object",
    properties: {
      path: { type: "string", description: "Absolute path to the file to read" },
      offset: {
        type: "number",
        description: "Line number to start reading from (0-based). Only use when the file is too large to read at once.",
      },
      limit: {
        type: "number",
        description: "Number of lines to read. Only use when the file is too large to read at once.",
      },
    },
    required: ["path"],
  },
  isConcurrencySafe: true,
  execute: readFileTool,
};

export const writeFileToolDefinition: ToolDefinition = {
  name: TOOL_NAMES.WRITE_FILE,
  description:
    "将内容写入文件。文件不存在则创建，已存在则覆盖。仅用于创建新文件；已存在文件的局部修改必须用 edit_file（整覆盖会丢失未明确修改的 section）。仅支持纯文本，不能创建二进制文件（.docx/.xlsx 等）。",
  inputSchema: {
    type: "object",
    properties: {
      path: { type: "string", description: "Absolute path to the file to write" },
      content: { type: "string", description: "Content to write to the file" },
    },
    required: ["path", "content"],
  },
  isConcurrencySafe: false,
  execute: writeFileTool,
};

export const editFileToolDefinition: ToolDefinition = {
  name: TOOL_NAMES.EDIT_FILE,
  description:
    "通过精确匹配替换来编辑文件。局部修改文件时使用，比 write_file 更安全。old_content 必须与文件中的文本完全匹配（包括空白和缩进）。",
  inputSchema: {
    type: "object",
    properties: {
      path: { type: "string", description: "Absolute path to the file to edit" },
      old_content: {
        type: "string",
        description: "The exact text to find and replace (must match exactly, including whitespace and indentation)",
      },
      new_content: { type: "string", description: "The new text to replace old_content with" },
    },
    required: ["path", "old_content", "new_content"],
  },
  isConcurrencySafe: false,
  execute: editFileTool,
};

export const listDirectoryToolDefinition: ToolDefinition = {
  name: TOOL_NAMES.LIST_DIRECTORY,
  description: "列出目录内容。返回文件和子目录名称及类型，按字母排序。",
  inputSchema: {
    type: "object",
    properties: {
      path: { type: "string", description: "Absolute path to the directory to list" },
    },
    required: ["path"],
  },
  isConcurrencySafe: true,
  execute: listDirectoryTool,
};

export const searchFilesToolDefinition: ToolDefinition = {
  name: TOOL_NAMES.SEARCH_FILES,
  description:
    "在目录中搜索文件内容（类似 grep）。搜索文件内容用这个，搜索文件名用 find_files。返回匹配行及其文件路径和行号。",
  inputSchema: {
    type: "object",
    properties: {
      pattern: { type: "string", description: "The text or regex pattern to search for" },
      path: { type: "string", description: "Directory to search in (absolute path)" },
      include: { type: "string", description: 'File glob pattern to include (e.g., "*.ts", "*.py")' },
      max_results: { type: "number", description: "Maximum number of matching lines to return (default 50)" },
    },
    required: ["pattern", "path"],
  },
  isConcurrencySafe: true,
  execute: searchFilesTool,
};

export const findFilesToolDefinition: ToolDefinition = {
  name: TOOL_NAMES.FIND_FILES,
  description:
    "按文件名模式查找文件（类似 find 命令）。搜索文件名用这个，搜索文件内容用 search_files。返回匹配的文件路径列表。",
  inputSchema: {
    type: "object",
    properties: {
      pattern: {
        type: "string",
        description: 'File name pattern to search for (glob, e.g., "*.ts", "*.py", "README*")',
      },
      path: { type: "string", description: "Directory to search in (absolute path)" },
      max_results: { type: "number", description: "Maximum number of results to return (default 100)" },
    },
    required: ["pattern", "path"],
  },
  isConcurrencySafe: true,
  execute: findFilesTool,
};

/** The command tool and the six file tools, for the built-in registration. */
export function builtinFileAndCommandTools(): ToolDefinition[] {
  return [
    readFileToolDefinition,
    writeFileToolDefinition,
    editFileToolDefinition,
    listDirectoryToolDefinition,
    runCommandTool,
    searchFilesToolDefinition,
    findFilesToolDefinition,
  ];
}
