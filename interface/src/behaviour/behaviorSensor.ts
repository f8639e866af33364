/**
 * The behaviour sensor: while it runs, it notes every five minutes which
 * application is in front, in ~/.tarnix/behavior-log.json (a JSON array of
 * samples, oldest first, the last seven days only). Only the sensor reads and
 * writes that file. One sensor per interface.
 */

import { atomicWriteText, homeDir, joinPath, mkdir, readTextFile } from "../platform";
import { createLogger } from "../platform/logger";
import { owed } from "../platform/owedCommands";

const log = createLogger("BehaviorSensor");

export interface BehaviorSample {
  appName: string;
  /** Milliseconds since the epoch. */
  timestamp: number;
  /** The local hour, 0 to 23. */
  hour: number;
}

export const SAMPLE_INTERVAL_MS = 5 * 60 * 1000;
export const KEEP_MS = 7 * 24 * 60 * 60 * 1000;
const LOG_FOLDER = ".tarnix";
const LOG_FILE = "behavior-log.json";

/** Longest application name kept; the name comes from another program. */
const MAX_APP_NAME = 256;

let homeLookup: Promise<string> | null = null;
let timer: ReturnType<typeof setInterval> | null = null;
/** The log's reads and writes, one after the other: a clearing is never undone by a sample that read before it. */
let queue: Promise<unknown> = Promise.resolve();

function inTurn<T>(work: () => Promise<T>): Promise<T> {
  const next = queue.then(work, work);
  queue = next.catch(() => undefined);
  return next;
}

async function logFolder(): Promise<string> {
  homeLookup ??= homeDir().catch((error: unknown) => {
    homeLookup = null;
    throw error;
  });
  return joinPath(await homeLookup, LOG_FOLDER);
}

/** The path of the log file. */
export async function behaviorLogPath(): Promise<string> {
  return joinPath(await logFolder(), LOG_FILE);
}

function isSample(value: unknown): value is BehaviorSample {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return typeof v.appName === "string" && typeof v.timestamp === "number" && Number.isFinite(v.timestamp) && typeof v.hour === "number";
}

/** The samples of the log; a missing or unreadable file, or one that is not a list, counts as none. */
async function readSamples(path: string): Promise<BehaviorSample[]> {
  let text: string;
  try {
    text = await readTextFile(path);
  } catch {
    return [];
  }
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed.filter(isSample) : [];
  } catch {
    return [];
  }
}

async function writeSamples(samples: readonly BehaviorSample[]): Promise<void> {
  await mkdir(await logFolder(), { recursive: true });
  await atomicWriteText(await behaviorLogPath(), JSON.stringify(samples));
}

/** Whether the frontmost window can be asked for (the host answers at all). */
export async function probeActiveWindow(): Promise<boolean> {
  try {
    await owed.getActiveWindow();
    return true;
  } catch {
    return false;
  }
}

/**
 * Notes the frontmost application once, dropping the samples older than
 * seven days. Failures are logged and otherwise ignored: the next tick tries again.
 */
export async function sampleActiveWindow(): Promise<void> {
  try {
    const window = await owed.getActiveWindow();
    const appName = window?.app_name;
    if (typeof appName !== "string" || appName === "") return;
    const now = Date.now();
    const sample: BehaviorSample = { appName: appName.slice(0, MAX_APP_NAME), timestamp: now, hour: new Date(now).getHours() };
    await inTurn(async () => {
      const kept = (await readSamples(await behaviorLogPath())).filter((s) => s.timestamp > now - KEEP_MS);
      kept.push(sample);
      await writeSamples(kept);
    });
  } catch (error) {
    log.debug("Sample failed:", error);
  }
}

/** Samples at once, then every five minutes; a second start while running does nothing. */
export function startBehaviorSensor(): void {
  if (timer !== null) return;
  timer = setInterval(() => void sampleActiveWindow(), SAMPLE_INTERVAL_MS);
  void sampleActiveWindow();
  log.info("Started (5min interval)");
}

export function stopBehaviorSensor(): void {
  if (timer === null) return;
  clearInterval(timer);
  timer = null;
  log.info("Stopped");
}

/** Empties the log. */
export function clearBehaviorLog(): Promise<void> {
  return inTurn(() => writeSamples([]));
}
