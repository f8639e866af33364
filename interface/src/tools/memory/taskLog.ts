/**
 * The task log: one entry per finished task the model reports through
 * log_task_completion, kept in "{home}/.tarnix/task-log.json" as a
 * pretty-printed JSON array, oldest first, at most the newest 500 entries.
 *
 * Appends run one after another through one promise chain, so two runs that
 * finish together both land in the file; each write replaces the file in one
 * step, so a crash mid-write leaves the previous log whole. A file that is not
 * a JSON list is kept beside the log before a new one is started, and a file
 * that cannot be read at all is not replaced.
 */

import { shortId } from "../../base/utils";
import { errorMessage } from "../../base/errors";
import { atomicWriteText } from "../../platform/atomicWrite";
import { homeDir } from "../../platform/folders";
import { exists, mkdir, readFile } from "../../platform/fs";
import { joinPath } from "../../platform/paths";
import { createLogger } from "../../platform/logger";
import { isRecord } from "../../storage/storedRecords";

const log = createLogger("taskLog");

export const TASK_LOG_FILE = "task-log.json";
export const MAX_TASK_LOG_ENTRIES = 500;

export interface TaskLogEntry {
  id: string;
  summary: string;
  category: string;
  toolsUsed: string[];
  skillUsed: string | null;
  agentUsed: string | null;
  success: boolean;
  timestamp: number;
}

/** What a caller reports; id and time are added when it is logged. */
export type TaskLogInput = Omit<TaskLogEntry, "id" | "timestamp"> & Partial<Pick<TaskLogEntry, "id" | "timestamp">>;

async function taskLogFolder(): Promise<string> {
  return joinPath(await homeDir(), ".tarnix");
}

/**
 * The stored list as it is: [] when there is no file, or (kept aside first)
 * when it holds no JSON list; rejects when the file cannot be read.
 */
async function readStoredList(): Promise<unknown[]> {
  const path = joinPath(await taskLogFolder(), TASK_LOG_FILE);
  if (!(await exists(path))) return [];
  const text = new TextDecoder("utf-8").decode(await readFile(path));
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  if (Array.isArray(parsed)) return parsed;
  const aside = joinPath(await taskLogFolder(), `task-log.corrupt-${Date.now()}.json`);
  log.warn(`${TASK_LOG_FILE} is not a list of entries; it is kept as ${aside} and a new log is started`);
  await atomicWriteText(aside, text);
  return [];
}

function restoredEntry(v: unknown): TaskLogEntry | undefined {
  if (!isRecord(v) || typeof v.summary !== "string" || typeof v.category !== "string") return undefined;
  const text = (x: unknown) => (typeof x === "string" ? x : null);
  return {
    id: typeof v.id === "string" ? v.id : "",
    summary: v.summary,
    category: v.category,
    toolsUsed: Array.isArray(v.toolsUsed) ? v.toolsUsed.filter((t): t is string => typeof t === "string") : [],
    skillUsed: text(v.skillUsed),
    agentUsed: text(v.agentUsed),
    success: v.success === true,
    timestamp: typeof v.timestamp === "number" && Number.isFinite(v.timestamp) ? v.timestamp : 0,
  };
}

// Every read and append of the log waits for the ones started before it.
let queue: Promise<unknown> = Promise.resolve();

function inTurn<T>(operation: () => Promise<T>): Promise<T> {
  const run = queue.then(operation);
  queue = run.catch(() => undefined);
  return run;
}

/** Adds the entry at the end of the log, keeping the newest 500; answers the entry as written. */
export function appendTaskLog(input: TaskLogInput): Promise<TaskLogEntry> {
  const entry: TaskLogEntry = {
    id: input.id ?? shortId(),
    summary: input.summary,
    category: input.category,
    toolsUsed: [...input.toolsUsed],
    skillUsed: input.skillUsed,
    agentUsed: input.agentUsed,
    success: input.success,
    timestamp: input.timestamp ?? Date.now(),
  };
  return inTurn(async () => {
    const entries = [...(await readStoredList()), entry].slice(-MAX_TASK_LOG_ENTRIES);
    const folder = await taskLogFolder();
    try {
      await mkdir(folder, { recursive: true });
    } catch {
      // The write below reports a folder that really is missing.
    }
    await atomicWriteText(joinPath(folder, TASK_LOG_FILE), JSON.stringify(entries, null, 2));
    return entry;
  });
}

/** The logged entries, oldest first; entries of the wrong shape are left out, and any failure gives []. */
export function readTaskLog(): Promise<TaskLogEntry[]> {
  return inTurn(async () => {
    try {
      const path = joinPath(await taskLogFolder(), TASK_LOG_FILE);
      if (!(await exists(path))) return [];
      const parsed: unknown = JSON.parse(new TextDecoder("utf-8").decode(await readFile(path)));
      if (!Array.isArray(parsed)) return [];
      return parsed.map(restoredEntry).filter((e): e is TaskLogEntry => e !== undefined);
    } catch (error) {
      log.warn(`${TASK_LOG_FILE} could not be read: ${errorMessage(error)}`);
      return [];
    }
  });
}
