/**
 * Loggers for interface modules. Every message goes to the web view's console
 * tagged with its module; warnings and errors are also appended, in batches,
 * to a plain-text file per local day in the "logs" folder of the application
 * data folder. Files older than seven days are deleted when this module loads.
 * Nothing here ever fails its caller: file errors only drop lines.
 *
 * No secret reaches a log line: the message and a copy of the data value are
 * redacted first (members with secret-looking names, bearer tokens and common
 * key shapes), and the copy is bounded in depth and size so that a cyclic or
 * huge value cannot stall the page.
 */

import { appDataDir } from "./folders";
import { exists, mkdir, readDir, remove, writeTextFile } from "./fs";
import { joinPath } from "./paths";

export type LogLevel = "debug" | "info" | "warn" | "error";

export interface LogEntry {
  level: LogLevel;
  module: string;
  message: string;
  /** Milliseconds since 1970, taken when the call is made. */
  timestamp: number;
  /** Present only when the caller passed a value. */
  data?: unknown;
}

export interface Logger {
  debug(message: string, data?: unknown): void;
  info(message: string, data?: unknown): void;
  warn(message: string, data?: unknown): void;
  error(message: string, data?: unknown): void;
}

const FLUSH_DELAY_MS = 500;
const RETENTION_MS = 7 * 24 * 60 * 60 * 1000;
const LOG_FILE_NAME = /^(\d{4})-(\d{2})-(\d{2})\.log$/;

// ------------------------------------------------------------- redaction

const REDACTED = "[redacted]";
const MAX_DEPTH = 8;
const MAX_NODES = 1000;
const MAX_ITEMS = 100;
const MAX_STRING = 4000;
const MAX_DATA_JSON = 16000;

/** Member names (lower case, letters and digits only) whose values are secret. */
const SECRET_NAMES = new Set(["authorization", "proxyauthorization", "cookie", "setcookie", "passwd"]);
/** ... and the endings that mark one (accessToken, x-api-key, appSecret, client_secret, ...). */
const SECRET_NAME_ENDINGS = ["token", "secret", "password", "apikey", "privatekey", "accesskey"];

function isSecretName(name: string): boolean {
  const folded = name.toLowerCase().replace(/[^a-z0-9]/g, "");
  return SECRET_NAMES.has(folded) || SECRET_NAME_ENDINGS.some((ending) => folded.endsWith(ending));
}

const SECRET_TEXT: ReadonlyArray<readonly [RegExp, string]> = [
  [/\b(bearer)\s+[A-Za-z0-9._~+/=-]+/gi, `$1 ${REDACTED}`],
  // API keys of the common services: sk-..., GitHub, Slack, Google
  [/\bsk-[A-Za-z0-9_-]{16,}/g, REDACTED],
  [/\bgh[pousr]_[A-Za-z0-9]{20,}/g, REDACTED],
  [/\bxox[abprs]-[A-Za-z0-9-]{10,}/g, REDACTED],
  [/\bAIza[0-9A-Za-z_-]{30,}/g, REDACTED],
  // secrets in address queries (?key=..., &access_token=...)
  [/([?&](?:api[_-]?key|key|access[_-]?token|token|secret|password)=)[^&#\s"']+/gi, `$1${REDACTED}`],
];

/**
 * What every text changed by a pattern above holds (a superset; most log
 * texts hold none of it, and one test costs less than the replacements).
 */
const MAY_HOLD_SECRET = /bearer|sk-|gh[pousr]_|xox[abprs]-|AIza|[?&]/i;

function redactText(text: string): string {
  if (!MAY_HOLD_SECRET.test(text)) return text;
  let out = text;
  for (const [pattern, replacement] of SECRET_TEXT) out = out.replace(pattern, replacement);
  return out;
}

function boundedText(text: string): string {
  // Cut with room to spare first, so a key on the cut is still recognised.
  const redacted = redactText(text.length > 2 * MAX_STRING ? text.slice(0, 2 * MAX_STRING) : text);
  return redacted.length > MAX_STRING ? `${redacted.slice(0, MAX_STRING)}…[truncated]` : redacted;
}

/** A redacted, bounded copy of a value, ready for the console and for JSON. */
function safeCopy(value: unknown): unknown {
  let budget = MAX_NODES;
  const path = new Set<object>();

  const copy = (v: unknown, depth: number): unknown => {
    if (typeof v === "string") return boundedText(v);
    if (v === null || v === undefined || typeof v === "number" || typeof v === "boolean") return v;
    if (typeof v === "bigint") return v.toString();
    if (typeof v !== "object") return undefined; // functions and symbols, as JSON drops them
    if (path.has(v)) return "[circular]";
    if (depth >= MAX_DEPTH) return "[too deep]";
    if (--budget < 0) return "[truncated]";
    if (v instanceof Error) return { name: v.name, message: boundedText(v.message) };
    if (v instanceof Date) return Number.isNaN(v.getTime()) ? null : v.toISOString();
    if (ArrayBuffer.isView(v) || v instanceof ArrayBuffer) return `[${v.constructor.name} of ${v.byteLength} bytes]`;
    path.add(v);
    try {
      const toJSON = (v as { toJSON?: unknown }).toJSON;
      if (typeof toJSON === "function") return copy(toJSON.call(v), depth + 1);
      if (Array.isArray(v)) {
        const items = v.slice(0, MAX_ITEMS).map((item) => copy(item, depth + 1));
        if (v.length > MAX_ITEMS) items.push(`[${v.length - MAX_ITEMS} more]`);
        return items;
      }
      const out: Record<string, unknown> = {};
      let count = 0;
      for (const key of Object.keys(v)) {
        if (++count > MAX_ITEMS) {
          out["[more]"] = "[truncated]";
          break;
        }
        out[key] = isSecretName(key) ? REDACTED : copy((v as Record<string, unknown>)[key], depth + 1);
      }
      return out;
    } catch {
      return "[unreadable]";
    } finally {
      path.delete(v);
    }
  };

  return copy(value, 0);
}

function dataJson(data: unknown): string | undefined {
  let text: string | undefined;
  try {
    text = JSON.stringify(data);
  } catch {
    return undefined;
  }
  if (text === undefined) return undefined;
  return text.length > MAX_DATA_JSON ? `${text.slice(0, MAX_DATA_JSON)}…[truncated]` : text;
}

// ----------------------------------------------------------------- files

let pendingLines: string[] = [];
let flushScheduled = false;
let cachedLogDir: string | null = null;
let writes: Promise<void> = Promise.resolve();

/** The log folder, created with its ancestors when missing. */
async function logFolder(): Promise<string> {
  cachedLogDir ??= joinPath(await appDataDir(), "logs");
  const folder = cachedLogDir;
  if (!(await exists(folder))) await mkdir(folder, { recursive: true });
  return folder;
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

/** "YYYY-MM-DD.log" of the local date. */
function logFileName(date: Date): string {
  return `${String(date.getFullYear()).padStart(4, "0")}-${two(date.getMonth() + 1)}-${two(date.getDate())}.log`;
}

/** Zero, an empty text, false and null are left out of the output. */
function shown(data: unknown): boolean {
  return Boolean(data);
}

function formatLine(entry: LogEntry): string {
  let line = `${new Date(entry.timestamp).toISOString()} [${entry.level.toUpperCase()}] [${entry.module}] ${entry.message}`;
  if (shown(entry.data)) {
    const json = dataJson(entry.data);
    if (json !== undefined) line += ` ${json}`;
  }
  return line;
}

async function appendToLog(text: string): Promise<void> {
  let folder: string;
  try {
    folder = await logFolder();
  } catch {
    return;
  }
  try {
    await writeTextFile(`${folder}/${logFileName(new Date())}`, text, { append: true });
  } catch {
    // dropped
  }
}

function flush(): void {
  flushScheduled = false;
  if (pendingLines.length === 0) return;
  const text = `${pendingLines.join("\n")}\n`;
  pendingLines = [];
  // One flush after the other, so appends reach the file in order.
  writes = writes.then(() => appendToLog(text));
}

function scheduleFlush(): void {
  if (flushScheduled) return;
  flushScheduled = true;
  setTimeout(flush, FLUSH_DELAY_MS);
}

async function removeOldLogs(): Promise<void> {
  const folder = await logFolder();
  const cutoff = Date.now() - RETENTION_MS;
  for (const entry of await readDir(folder)) {
    if (!entry.name.endsWith(".log")) continue;
    const match = LOG_FILE_NAME.exec(entry.name);
    if (!match) continue;
    const midnight = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3])).getTime();
    if (midnight >= cutoff) continue;
    try {
      await remove(`${folder}/${entry.name}`);
    } catch {
      // the next start tries again
    }
  }
}

removeOldLogs().catch(() => {});

// --------------------------------------------------------------- loggers

const consoleOf: Record<LogLevel, (...args: unknown[]) => void> = {
  debug: (...args) => console.debug(...args),
  info: (...args) => console.info(...args),
  warn: (...args) => console.warn(...args),
  error: (...args) => console.error(...args),
};

function log(level: LogLevel, module: string, message: string, data: unknown, hasData: boolean): void {
  const entry: LogEntry = { level, module, message: redactText(String(message)), timestamp: Date.now() };
  if (hasData) entry.data = safeCopy(data);
  if (level === "warn" || level === "error") {
    pendingLines.push(formatLine(entry));
    scheduleFlush();
  }
  const tag = `[${module}]`;
  if (shown(entry.data)) {
    consoleOf[level](tag, entry.message, entry.data);
  } else {
    consoleOf[level](tag, entry.message);
  }
}

export function createLogger(module: string): Logger {
  const at =
    (level: LogLevel) =>
    (message: string, data?: unknown): void =>
      log(level, module, message, data, data !== undefined);
  return { debug: at("debug"), info: at("info"), warn: at("warn"), error: at("error") };
}
