/**
 * The update check: reads the small JSON manifest of the update server
 * ("/version.json" under the build's update server) and tells whether it
 * names a release newer than this one. Nothing is downloaded or installed;
 * a newer release is kept in the settings store (`updateInfo`) and its page
 * is opened in the browser on request, only under the download-page rule
 * (./downloadPage).
 *
 * Every request ends after 5 s, body included, and reads at most 256 KiB.
 * `checkForUpdate` is one unconditional request (the start-up notice);
 * `runUpdateCheck` is the throttled check behind the store, which never
 * rejects; `checkForUpdatesNow` is the forced check of the About page,
 * which also says whether the server could be asked at all.
 */

import { APP_VERSION } from "../base/appVersion";
import { buildSettings } from "../base/buildSettings";
import { createLogger } from "../platform/logger";
import { getNativeFetch, readBoundedText } from "../platform/nativeFetch";
import { openUrl } from "../platform/opener";
import { useSettingsStore } from "../settings/settingsStore";
import type { UpdateInfo } from "../settings/types";
import { checkedDownloadPage } from "./downloadPage";
import { errorMessage } from "../base/errors";

const log = createLogger("Update");

/** What the server's manifest holds; only `version` is required. */
export interface VersionManifest {
  version: string;
  released?: string;
  notes?: string;
  download_url?: string;
}

export interface UpdateCheckResult {
  current: string;
  latest: string;
  updateAvailable: boolean;
  released: string;
  notes: string;
  downloadUrl: string;
}

/** How a forced check ended: a newer release, none, or no usable answer. */
export type UpdateCheckOutcome =
  | { kind: "update"; info: UpdateInfo }
  | { kind: "up-to-date" }
  | { kind: "failed"; reason: string };

export const UPDATE_REQUEST_TIMEOUT_MS = 5_000;
/** Six hours between the scheduled checks that reached the server. */
export const UPDATE_CHECK_INTERVAL_MS = 21_600_000;
const MANIFEST_MAX_BYTES = 256 * 1024;

// ------------------------------------------------------------- versions

/** The version without a leading "v" or "V" ("v2.1.0" is 2.1.0). */
export function plainVersion(version: string): string {
  const text = String(version).trim();
  return /^[vV]\d/.test(text) ? text.slice(1) : text;
}

/** A part's leading digits without leading zeros; "" stands for 0. */
function numericPart(part: string): string {
  const digits = /^\d+/.exec(part)?.[0] ?? "";
  return digits.replace(/^0+/, "");
}

function compareDigits(a: string, b: string): number {
  if (a.length !== b.length) return a.length - b.length;
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * Whether version a is strictly greater than b. Both are cut at every "-"
 * and "."; a part counts by its leading digits (none: 0), a missing part as
 * 0. So 2.0.10 > 2.0.9, 2.0.1-2 > 2.0.1, and 2.0.1-beta equals 2.0.1.
 */
export function isNewerVersion(a: string, b: string): boolean {
  const left = plainVersion(a).split(/[-.]/).map(numericPart);
  const right = plainVersion(b).split(/[-.]/).map(numericPart);
  for (let i = 0; i < Math.max(left.length, right.length); i++) {
    const order = compareDigits(left[i] ?? "", right[i] ?? "");
    if (order !== 0) return order > 0;
  }
  return false;
}

// ------------------------------------------------------------ the request

function endpoint(): string {
  return `${buildSettings().updateServer}/version.json`;
}

/** The server folder: the endpoint without "/version.json" and what follows. */
function serverFolder(): string {
  const address = endpoint();
  return address.slice(0, address.indexOf("/version.json"));
}

interface Answer {
  status: number;
  /** The body when the status is 2xx; otherwise not read. */
  text: string;
}

/**
 * One GET of the manifest. `onAnswer` runs when the server's status line
 * arrives; a time-out, a network failure or an oversized body throws.
 */
async function askServer(onAnswer: () => void = () => {}): Promise<Answer> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), UPDATE_REQUEST_TIMEOUT_MS);
  try {
    const fetchFunction = await getNativeFetch();
    const response = await fetchFunction(`${endpoint()}?t=${Date.now()}`, {
      method: "GET",
      signal: controller.signal,
    });
    onAnswer();
    if (response.status < 200 || response.status > 299) {
      response.body?.cancel().catch(() => {});
      return { status: response.status, text: "" };
    }
    return { status: response.status, text: await readBoundedText(response, MANIFEST_MAX_BYTES, "The manifest") };
  } catch (error) {
    if (controller.signal.aborted) throw new Error(`no answer within ${UPDATE_REQUEST_TIMEOUT_MS} ms`);
    throw error;
  } finally {
    clearTimeout(timer);
  }
}

const ok = (status: number) => status >= 200 && status <= 299;

/** The manifest in the body, or null when it has no text `version`; bad JSON throws. */
function manifestOf(text: string): VersionManifest | null {
  const value: unknown = JSON.parse(text);
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const manifest = value as Record<string, unknown>;
  if (typeof manifest.version !== "string" || manifest.version.trim() === "") return null;
  const textOf = (field: unknown) => (typeof field === "string" ? field : "");
  return {
    version: manifest.version,
    released: textOf(manifest.released),
    notes: textOf(manifest.notes),
    download_url: textOf(manifest.download_url),
  };
}

function downloadAddressOf(manifest: VersionManifest): string {
  return manifest.download_url && manifest.download_url.trim() !== "" ? manifest.download_url : serverFolder();
}

// ------------------------------------------------------------- the checks

/** One unconditional check; null for any failure. Never throws. */
export async function checkForUpdate(): Promise<UpdateCheckResult | null> {
  try {
    const answer = await askServer();
    if (!ok(answer.status)) return null;
    const manifest = manifestOf(answer.text);
    if (!manifest) return null;
    return {
      current: APP_VERSION,
      latest: manifest.version,
      updateAvailable: isNewerVersion(manifest.version, APP_VERSION),
      released: manifest.released ?? "",
      notes: manifest.notes ?? "",
      downloadUrl: downloadAddressOf(manifest),
    };
  } catch {
    return null;
  }
}

/** The release page of the last newer manifest of this run. */
let pendingReleaseUrl: string | null = null;

/**
 * The check behind the store. The store's `lastUpdateCheck` is set whenever
 * the server answered (any status); a server out of reach leaves it, and
 * leaves what is known of a release. Answers "throttled" without a request
 * when unforced and the last answered check is less than six hours old.
 */
async function performCheck(force: boolean): Promise<UpdateCheckOutcome | { kind: "throttled" }> {
  const store = useSettingsStore.getState();
  if (!force && Date.now() - store.lastUpdateCheck < UPDATE_CHECK_INTERVAL_MS) return { kind: "throttled" };
  const forget = () => {
    useSettingsStore.getState().setUpdateInfo(null);
    pendingReleaseUrl = null;
  };
  store.setUpdateChecking(true);
  try {
    const answer = await askServer(() => useSettingsStore.getState().setLastUpdateCheck(Date.now()));
    if (!ok(answer.status)) {
      forget();
      return { kind: "failed", reason: `the update server answered with status ${answer.status}` };
    }
    const manifest = manifestOf(answer.text);
    if (!manifest) {
      forget();
      return { kind: "failed", reason: "the manifest names no version" };
    }
    if (!isNewerVersion(manifest.version, APP_VERSION)) {
      forget();
      return { kind: "up-to-date" };
    }
    const info: UpdateInfo = {
      version: manifest.version,
      releaseNotes: manifest.notes ?? "",
      releaseUrl: downloadAddressOf(manifest),
      publishedAt: manifest.released ?? "",
    };
    pendingReleaseUrl = info.releaseUrl;
    useSettingsStore.getState().setUpdateInfo(info);
    return { kind: "update", info };
  } catch (error) {
    log.warn("Check failed:", error);
    return { kind: "failed", reason: errorMessage(error) };
  } finally {
    useSettingsStore.getState().setUpdateChecking(false);
  }
}

/**
 * The throttled check (forced: unthrottled): the newer release it stored, or
 * null for none and for every failure. Never rejects.
 */
export async function runUpdateCheck(force = false): Promise<UpdateInfo | null> {
  try {
    const outcome = await performCheck(force);
    return outcome.kind === "update" ? outcome.info : null;
  } catch {
    return null;
  }
}

/** The forced check of the About page, with how it ended. Never rejects. */
export async function checkForUpdatesNow(): Promise<UpdateCheckOutcome> {
  try {
    const outcome = await performCheck(true);
    return outcome.kind === "throttled" ? { kind: "up-to-date" } : outcome;
  } catch (error) {
    return { kind: "failed", reason: errorMessage(error) };
  }
}

// ------------------------------------------------------- opening a release

/**
 * Opens a release page in the default browser, only under the download-page
 * rule; a refused address rejects with `DownloadPageRefused`.
 */
export async function openDownloadPage(address: string): Promise<void> {
  let page: string;
  try {
    page = checkedDownloadPage(address);
  } catch (error) {
    log.warn("Download page refused:", address);
    throw error;
  }
  await openUrl(page);
}

/** Opens the page of the release the last check found; rejects when there is none. */
export async function openPendingUpdate(): Promise<void> {
  if (pendingReleaseUrl === null) throw new Error("No pending update");
  await openDownloadPage(pendingReleaseUrl);
}

/** What the application frame reaches of the update check. */
export const updateApi = { checkForUpdate, isNewerVersion, openDownloadPage };
