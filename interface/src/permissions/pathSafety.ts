/**
 * The path rules of the file tools. Every path a tool reads, writes or lists
 * is checked here first: credential and system files are refused outright;
 * the workspace, granted folders, the memory folders and the temporary
 * folders pass; for anything else the result names the folder the user
 * would grant. Grants live in an in-memory table for the life of the
 * interface and also open the folder in the host's file scope.
 */

import { getStrings } from "../i18n";
import { createLogger } from "../platform/logger";
import { commands, homeDir, lstat, realPath } from "../platform";
import { errorMessage } from "../base/errors";

export type PathCheckKind = "read" | "write" | "list";

export interface PathCheckResult {
  allowed: boolean;
  reason?: string;
  needsPermission?: boolean;
  /** The folder the user would grant. */
  permissionPath?: string;
  capability?: "read" | "write";
}

export type PathCapability = "read" | "write";

const log = createLogger("pathSafety");

// ------------------------------------------------------------------ tables

/** Credential and shell start-up files, relative to the home folder. */
export const SENSITIVE_HOME_ENTRIES: readonly string[] = [
  ".ssh",
  ".aws",
  ".config/gcloud",
  ".azure",
  ".kube",
  ".netrc",
  ".npmrc",
  ".pypirc",
  ".docker/config.json",
  ".bashrc",
  ".bash_profile",
  ".zshrc",
  ".zprofile",
  ".profile",
  ".zshenv",
  ".git-credentials",
  ".gitconfig",
  ".gnupg",
  ".password-store",
  "Library/Keychains",
  "Library/Application Support/Google/Chrome/Default/Login Data",
  "Library/Application Support/Firefox/Profiles",
  ".env",
  ".env.local",
  ".env.production",
];

export const SENSITIVE_SYSTEM_FILES: readonly string[] = [
  "/etc/shadow",
  "/etc/master.passwd",
  "/private/etc/shadow",
  "/private/etc/master.passwd",
];

export const READ_ONLY_SYSTEM_FOLDERS: readonly string[] = [
  "/etc",
  "/usr",
  "/bin",
  "/sbin",
  "/System",
  "/Library",
  "/var",
  "/private/etc",
  "/private/var",
];

export const ALWAYS_ALLOWED_FOLDERS: readonly string[] = ["/tmp", "/var/tmp", "/private/tmp", "/Applications"];

export const KNOWN_HOME_FOLDERS: readonly string[] = [
  "Desktop",
  "Documents",
  "Downloads",
  "Pictures",
  "Music",
  "Movies",
  "Projects",
  "Development",
  "dev",
  "src",
  "code",
  "workspace",
  "work",
];

/** Never offered as a folder to grant. */
export const EXCLUDED_HOME_FOLDERS: readonly string[] = ["Library", ".Trash"];

/** Folders under home that are never listed. */
const UNLISTABLE_HOME_FOLDERS: readonly string[] = [".Trash", "Library"];

const UNC_REFUSAL = "UNC network paths are not supported";
const LINK_REFUSAL_READ = "检测到符号链接，出于安全原因拒绝访问。请使用实际路径。";
const LINK_REFUSAL_WRITE = "检测到符号链接，出于安全原因拒绝写入。请使用实际路径。";

// ------------------------------------------------------------------- paths

function stripVerbatimPrefix(path: string): string {
  return path.startsWith("\\\\?\\") || path.startsWith("//?/") ? path.slice(4) : path;
}

function splitDrive(path: string): { drive: string; rest: string } {
  const match = /^([A-Za-z]):(?=\/|$)/.exec(path);
  return match ? { drive: `${match[1]!.toUpperCase()}:`, rest: path.slice(2) } : { drive: "", rest: path };
}

/**
 * The form every rule compares: backslashes become "/", runs of "/" and a
 * trailing "/" go, "." segments are dropped and ".." removes the segment
 * before it. A relative path becomes a path under the root.
 */
export function normalizeFsPath(path: string): string {
  const { drive, rest } = splitDrive(stripVerbatimPrefix(path).replace(/\\/g, "/"));
  const segments: string[] = [];
  for (const segment of rest.split("/")) {
    if (segment === "" || segment === ".") continue;
    if (segment === "..") segments.pop();
    else segments.push(segment);
  }
  return `${drive}/${segments.join("/")}`;
}

/** The folder itself or anything below it ("/a/bc" is not below "/a/b"); both in normal form. */
export function isWithin(path: string, folder: string): boolean {
  if (folder === "/") return path.startsWith("/");
  return path === folder || path.startsWith(`${folder}/`);
}

function under(folder: string, relative: string): string {
  return normalizeFsPath(`${folder}/${relative}`);
}

/**
 * Refusals compare without regard to case: the usual macOS volume treats
 * "~/.SSH" and "~/.ssh" as the same folder.
 */
const fold = (path: string) => path.toLowerCase();

let cachedHome: string | null = null;

async function homeFolder(): Promise<string> {
  if (cachedHome === null) cachedHome = normalizeFsPath(await homeDir());
  return cachedHome;
}

// ------------------------------------------------------------ grant table

interface CapabilityGrant {
  /** When the grant ends (ms); null while the interface runs. */
  until: number | null;
  /** Used up by the first access it allows. */
  once: boolean;
}

export interface GrantOptions {
  /** The grant is used up by the first check it allows. */
  once?: boolean;
  /** The grant ends at this time (ms). */
  expiresAt?: number | null;
}

const grantTable = new Map<string, Map<PathCapability, CapabilityGrant>>();
/**
 * Where each granted path really leads (asked of the host when the grant is
 * made): a grant covers its folder under both names. Null when the host
 * could not say, or when it is the path itself.
 */
const grantRealPaths = new Map<string, Promise<string | null>>();
/** The settled real locations, for the synchronous lookups. */
const settledRealPaths = new Map<string, string>();
const onceUseListeners = new Set<(path: string, capability: PathCapability) => void>();

const isLive = (grant: CapabilityGrant, now: number) => grant.until === null || now < grant.until;

/** Of two grants of one capability for one path, the one that allows more. */
function wider(a: CapabilityGrant, b: CapabilityGrant): CapabilityGrant {
  const rank = (g: CapabilityGrant) => (g.once ? 0 : g.until === null ? 2 : 1);
  if (rank(a) !== rank(b)) return rank(a) > rank(b) ? a : b;
  if (a.until !== null && b.until !== null) return a.until >= b.until ? a : b;
  return a;
}

function toGrantCapabilities(capabilities: readonly string[]): PathCapability[] {
  return capabilities.filter((c): c is PathCapability => c === "read" || c === "write");
}

/**
 * The grant deciding for a path and a capability: among the table's paths
 * that hold the path (and still carry a live grant) the longest decides.
 */
function decidingGrant(path: string, capability: PathCapability): { key: string; grant: CapabilityGrant } | null {
  const now = Date.now();
  let best: string | null = null;
  let bestLength = -1;
  for (const [key, grants] of grantTable) {
    const real = settledRealPaths.get(key);
    const length = isWithin(path, key) ? key.length : real !== undefined && isWithin(path, real) ? real.length : -1;
    if (length < 0) continue;
    if (![...grants.values()].some((g) => isLive(g, now))) continue;
    if (length > bestLength) {
      best = key;
      bestLength = length;
    }
  }
  if (best === null) return null;
  const grant = grantTable.get(best)!.get(capability);
  return grant && isLive(grant, now) ? { key: best, grant } : null;
}

/** A one-use grant is gone after its first access, whichever capability that used. */
function useOnceGrant(key: string, capability: PathCapability): void {
  const grants = grantTable.get(key);
  if (!grants) return;
  for (const [held, grant] of [...grants]) if (grant.once) grants.delete(held);
  if (grants.size === 0) forgetGrant(key);
  for (const listener of onceUseListeners) listener(key, capability);
}

function forgetGrant(key: string): void {
  grantTable.delete(key);
  grantRealPaths.delete(key);
  settledRealPaths.delete(key);
}

/** Opens the path in the host's file scope; a refusal is only logged. */
function openInHostScope(path: string): void {
  commands.allowFsPath({ path, recursive: true }).catch((error: unknown) => log.warn("allow_fs_path failed:", error));
}

/**
 * Learns where a newly granted path really leads. A folder reached through a
 * link is opened in the host's scope under its real name too, since the
 * host's file commands check where a path really leads.
 */
function learnRealLocation(key: string): void {
  const learning = realPath(key).then(
    (real) => {
      const normal = normalizeFsPath(real);
      if (normal === key) return null;
      if (grantRealPaths.get(key) === learning) {
        settledRealPaths.set(key, normal);
        openInHostScope(normal);
      }
      return normal;
    },
    () => null,
  );
  grantRealPaths.set(key, learning);
}

/**
 * Records the capabilities for the path (added to what the path already
 * has) and opens the path in the host's file scope. Never throws; a refusal
 * of the host is only logged.
 */
export function allowFsPath(path: string, capabilities: readonly string[], options: GrantOptions = {}): void {
  const key = normalizeFsPath(path);
  const added = toGrantCapabilities(capabilities);
  // Nothing to read or write (an "execute" grant, say) opens nothing.
  if (added.length === 0) return;
  const granted: CapabilityGrant = { until: options.expiresAt ?? null, once: options.once === true };
  let grants = grantTable.get(key);
  if (!grants) {
    grants = new Map();
    grantTable.set(key, grants);
  }
  for (const capability of added) {
    const before = grants.get(capability);
    grants.set(capability, before ? wider(before, granted) : granted);
  }
  openInHostScope(key);
  if (!grantRealPaths.has(key)) learnRealLocation(key);
}

/** Grants the path for the capabilities (read and write unless given). */
export function grantPathAccess(path: string, capabilities: readonly PathCapability[] = ["read", "write"]): void {
  allowFsPath(path, capabilities);
}

/** Forgets the path's grant; the host's file scope stays as it is. */
export function revokePathAccess(path: string): void {
  forgetGrant(normalizeFsPath(path));
}

/** The granted paths that allow writing for longer than one access, in the order they were granted. */
export function listWritableGrantedPaths(): string[] {
  const now = Date.now();
  const paths: string[] = [];
  for (const [key, grants] of grantTable) {
    const write = grants.get("write");
    if (write && !write.once && isLive(write, now)) paths.push(key);
  }
  return paths;
}

/** Told when a one-use grant has been used up; answers the unsubscribe function. */
export function onOnceGrantUsed(listener: (path: string, capability: PathCapability) => void): () => void {
  onceUseListeners.add(listener);
  return () => onceUseListeners.delete(listener);
}

// ----------------------------------------------------------------- rules

function sensitiveReason(path: string, home: string): string | null {
  const folded = fold(path);
  for (const entry of SENSITIVE_SYSTEM_FILES) {
    if (isWithin(folded, fold(entry))) return `访问系统敏感文件被禁止: ${entry}`;
  }
  const last = folded.slice(folded.lastIndexOf("/") + 1);
  for (const entry of SENSITIVE_HOME_ENTRIES) {
    if (isWithin(folded, fold(under(home, entry)))) return `访问敏感配置文件被禁止: ~/${entry}`;
    if (entry.startsWith(".") && !entry.includes("/") && last === fold(entry)) return `访问敏感文件被禁止: ${entry}`;
  }
  return null;
}

function isMemoryPath(path: string, home: string): boolean {
  const base = under(home, ".tarnix");
  if (isWithin(path, `${base}/memory`)) return true;
  const projects = `${base}/projects/`;
  if (!path.startsWith(projects)) return false;
  const [slug, folder] = path.slice(projects.length).split("/");
  return slug !== undefined && slug !== "" && folder === "memory";
}

/**
 * The temporary folders and /Applications, whole folders only ("/tmpevil" is
 * not "/tmp"), compared exactly: an allowance is never widened by case.
 */
const isAlwaysAllowed = (path: string) => ALWAYS_ALLOWED_FOLDERS.some((folder) => isWithin(path, folder));

/** The known folder or first level under home that holds the path, else the path itself. */
function folderToGrant(path: string, home: string): string {
  if (path === home) return home;
  for (const known of KNOWN_HOME_FOLDERS) {
    const folder = under(home, known);
    if (isWithin(path, folder)) return folder;
  }
  if (isWithin(path, home)) {
    const first = path.slice(home === "/" ? 1 : home.length + 1).split("/")[0]!;
    const excluded = EXCLUDED_HOME_FOLDERS.some((name) => fold(name) === fold(first));
    if (!first.startsWith(".") && !excluded) return under(home, first);
  }
  return path;
}

type LinkStatus = "link" | "plain" | "unknown";

async function linkStatus(path: string): Promise<LinkStatus> {
  try {
    return (await lstat(path)).isSymlink ? "link" : "plain";
  } catch {
    return "unknown";
  }
}

/**
 * Whether a ".." of the written path climbs out of a link or out of a folder
 * that could not be looked at: the system would then climb out of a place
 * the rules never saw.
 */
async function climbsOutOfLink(written: string): Promise<boolean> {
  const { drive, rest } = splitDrive(stripVerbatimPrefix(written).replace(/\\/g, "/"));
  const walked: string[] = [];
  for (const segment of rest.split("/")) {
    if (segment === "" || segment === ".") continue;
    if (segment !== "..") {
      walked.push(`${walked.at(-1) ?? drive}/${segment}`);
      continue;
    }
    const left = walked.pop();
    if (left !== undefined && (await linkStatus(left)) !== "plain") return true;
  }
  return false;
}

let cachedRealHome: Promise<string | null> | null = null;

const parentFolder = (path: string) => path.slice(0, path.lastIndexOf("/")) || "/";

/** Where a path really leads, or null when the host cannot say. */
async function realLocation(path: string): Promise<string | null> {
  try {
    return normalizeFsPath(await realPath(path));
  } catch {
    return null;
  }
}

/**
 * Where the checked path really leads, with its folders' links followed (a
 * last component that is a link stays). A place inside the home folder's
 * real location is named below the home folder as written: the way to the
 * home folder is the system's own. Null when the host cannot say (outside
 * its scope, or links it cannot follow); the host's own file commands then
 * refuse what they cannot resolve.
 */
async function realPlace(normalized: string, home: string): Promise<string | null> {
  const real = await realLocation(normalized);
  if (real === null) return null;
  // The home folder's own last component is followed too: it is asked for
  // as the folder of a name below it.
  cachedRealHome ??= realLocation(`${home}/_`).then((probe) => (probe === null ? null : parentFolder(probe)));
  const realHome = await cachedRealHome;
  if (realHome !== null && realHome !== home && isWithin(real, realHome)) {
    return normalizeFsPath(`${home}/${real.slice(realHome.length)}`);
  }
  return real;
}

const refused = (reason: string): PathCheckResult => ({ allowed: false, reason });

/**
 * The checks every kind shares: UNC paths, the home folder, sensitive files
 * (where the path is written and where it really leads), a path that is a
 * link itself. Answers the places to judge: the written one and, when it
 * differs, the real one.
 */
async function commonChecks(
  path: string,
  linkRefusal: string,
): Promise<{ result: PathCheckResult } | { places: string[]; home: string }> {
  if (typeof path !== "string") return { result: refused(getStrings().toolErrors.pathAccessDenied) };
  const slashed = path.replace(/\\/g, "/");
  if (slashed.startsWith("//") && !slashed.startsWith("//?/")) return { result: refused(UNC_REFUSAL) };
  let home: string;
  try {
    home = await homeFolder();
  } catch (error) {
    return { result: refused(`Cannot determine the home folder: ${errorMessage(error)}`) };
  }
  const normalized = normalizeFsPath(path);
  const sensitive = sensitiveReason(normalized, home);
  if (sensitive) return { result: refused(sensitive) };
  if (await climbsOutOfLink(path)) return { result: refused(linkRefusal) };
  const real = await realPlace(normalized, home);
  const places = real === null || real === normalized ? [normalized] : [normalized, real];
  await Promise.all(grantRealPaths.values());
  if (real !== null) {
    const realSensitive = sensitiveReason(real, home);
    if (realSensitive) return { result: refused(realSensitive) };
  }
  if ((await linkStatus(normalized)) === "link") return { result: refused(linkRefusal) };
  return { places, home };
}

/**
 * Whether every place is allowed by a lasting grant or by the folders always
 * open (`alsoAllowed`); one-use grants are used up last, and only when all
 * places pass.
 */
function allowedByGrants(
  places: readonly string[],
  capability: PathCapability,
  alsoAllowed: (place: string) => boolean,
): boolean {
  const spend = new Set<string>();
  for (const place of places) {
    const deciding = decidingGrant(place, capability);
    if (deciding && !deciding.grant.once) continue;
    if (alsoAllowed(place)) continue;
    if (!deciding) return false;
    spend.add(deciding.key);
  }
  for (const key of spend) useOnceGrant(key, capability);
  return true;
}

/** Whether the place alone would pass (nothing is used up): the first place that would not names the folder to grant. */
function decides(place: string, capability: PathCapability, alsoAllowed: (place: string) => boolean): boolean {
  return decidingGrant(place, capability) !== null || alsoAllowed(place);
}

export async function checkReadPath(path: string): Promise<PathCheckResult> {
  const common = await commonChecks(path, LINK_REFUSAL_READ);
  if ("result" in common) return common.result;
  const { places, home } = common;
  const open = (place: string) => isMemoryPath(place, home) || isAlwaysAllowed(place);
  if (allowedByGrants(places, "read", open)) return { allowed: true };
  const place = places.find((p) => !decides(p, "read", open)) ?? places[0]!;
  return { allowed: false, needsPermission: true, permissionPath: folderToGrant(place, home), capability: "read" };
}

export async function checkWritePath(path: string): Promise<PathCheckResult> {
  const common = await commonChecks(path, LINK_REFUSAL_WRITE);
  if ("result" in common) return common.result;
  const { places, home } = common;
  for (const place of places) {
    const system = READ_ONLY_SYSTEM_FOLDERS.find((folder) => isWithin(fold(place), fold(folder)));
    if (system) return refused(`禁止写入系统目录: ${system}`);
  }
  const open = (place: string) => isMemoryPath(place, home) || isAlwaysAllowed(place);
  if (allowedByGrants(places, "write", open)) return { allowed: true };
  const place = places.find((p) => !decides(p, "write", open)) ?? places[0]!;
  return { allowed: false, needsPermission: true, permissionPath: folderToGrant(place, home), capability: "write" };
}

export async function checkListPath(path: string): Promise<PathCheckResult> {
  const common = await commonChecks(path, LINK_REFUSAL_READ);
  if ("result" in common) return common.result;
  const { places, home } = common;
  if (allowedByGrants(places, "read", isAlwaysAllowed)) return { allowed: true };
  const normalized = places.find((p) => !decides(p, "read", isAlwaysAllowed)) ?? places[0]!;
  if (!isWithin(normalized, home)) {
    return { allowed: false, needsPermission: true, permissionPath: normalized, capability: "read" };
  }
  for (const name of UNLISTABLE_HOME_FOLDERS) {
    if (isWithin(fold(normalized), fold(under(home, name)))) return refused(`禁止列出目录: ~/${name}`);
  }
  const permissionPath =
    normalized === home ? home : under(home, normalized.slice(home === "/" ? 1 : home.length + 1).split("/")[0]!);
  return { allowed: false, needsPermission: true, permissionPath, capability: "read" };
}

/** The check of a kind, as the tool dispatcher asks for it. */
export function checkPath(kind: PathCheckKind, path: string): Promise<PathCheckResult> {
  if (kind === "write") return checkWritePath(path);
  if (kind === "list") return checkListPath(path);
  return checkReadPath(path);
}
