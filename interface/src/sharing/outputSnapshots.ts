/**
 * Output snapshots: every file a tool created or wrote, every image the user
 * attached and every code block the user saved is copied, as it is produced,
 * into the conversation's outputs folder (conversations/<id>/outputs), under
 * files/<key>/<file name>, and recorded in outputs/manifest.json. Share
 * bundles embed these copies; the chat view and the right panel find a file
 * through them after it changed or vanished (`resolveFileSource`).
 *
 * Snapshots of one conversation run one after another; a failure is logged,
 * recorded with its reason where the file exists, and never reaches the
 * caller as an error.
 */

import { atomicWriteText } from "../platform/atomicWrite";
import { fromBase64 } from "../platform/base64";
import { homeDir } from "../platform/folders";
import { copyFile, exists, isOutsideFileScope, mkdir, readFile, readTextFile, remove, stat, writeFile } from "../platform/fs";
import { createLogger } from "../platform/logger";
import { isAbsolutePath, joinPath, normalizePath } from "../platform/paths";
import { conversationFolder } from "../chat/store/sessionDir";

const log = createLogger("outputSnapshots");

export type SnapshotSkipReason = "oversized" | "copy-failed" | "budget-exceeded";

export type OutputSnapshotEntry = {
  originalPath: string;
  basename: string;
  /** files/<key>/<file name>, relative to the outputs folder; empty when no copy exists. */
  snapshotRelPath: string;
  size: number;
  originalMtime: number;
  snapshottedAt: number;
  source: string;
  refId: string;
  refKind: string;
  skipReason?: SnapshotSkipReason;
};

export interface SnapshotManifest {
  version: 1;
  entries: Record<string, OutputSnapshotEntry>;
}

export type FileSource =
  | { status: "available"; path: string; isFromSnapshot: boolean }
  | { status: "skipped"; entry: OutputSnapshotEntry }
  | { status: "missing"; basename: string; originalPath: string }
  /** The host's file scope refuses the path: the file may well be there, but Tarnix may not read it. */
  | { status: "outside"; basename: string; originalPath: string };

/** A file above this is recorded without a copy. */
export const MAX_SNAPSHOT_FILE_BYTES = 5 * 1024 ** 3;
/** All copies of one conversation together stay within this. */
export const CONVERSATION_SNAPSHOT_BUDGET_BYTES = 1024 ** 3;

export interface SnapshotLimits {
  maxFileBytes: number;
  budgetBytes: number;
}

// ------------------------------------------------------------------ paths

/** The key of an absolute path: a folder name shared by paths of equal hash and length. */
export function snapshotKey(path: string): string {
  let h = 5381;
  for (let i = 0; i < path.length; i++) h = (Math.imul(h, 33) + path.charCodeAt(i)) | 0;
  return (Math.abs(h).toString(36) + path.length.toString(36)).slice(0, 16).padEnd(8, "0");
}

function normalise(path: string): string {
  let out = normalizePath(path);
  while (out.length > 1 && out.endsWith("/") && !/^[A-Za-z]:\/$/.test(out)) out = out.slice(0, -1);
  return out;
}

let home: Promise<string | null> | null = null;
function homeFolder(): Promise<string | null> {
  home ??= homeDir().catch(() => {
    home = null;
    return null;
  });
  return home;
}

/** "~" and "~/..." expanded to the home folder, backslashes made "/", a trailing "/" removed. */
export async function normaliseFilePath(path: string): Promise<string> {
  let out = path;
  if (out === "~" || out.startsWith("~/") || out.startsWith("~\\")) {
    const folder = await homeFolder();
    if (folder) out = joinPath(folder, out.slice(1));
  }
  return normalise(out);
}

function lastSegment(path: string): string {
  const parts = normalise(path).split("/").filter(Boolean);
  return parts.at(-1) ?? "";
}

/** Whether `path` lies inside `folder` (both normalised). */
function isInside(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}

/** The relative path with "." removed, or null when it climbs out or is empty. */
function containedRelative(relative: string): string | null {
  const parts: string[] = [];
  for (const part of normalizePath(relative).split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") return null;
    parts.push(part);
  }
  return parts.length > 0 ? parts.join("/") : null;
}

// --------------------------------------------------------------- manifest

/** The manifest in a file's text; anything but a well-formed version 1 manifest reads as empty. */
export function parseManifest(text: string): SnapshotManifest {
  const empty: SnapshotManifest = { version: 1, entries: {} };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return empty;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return empty;
  const record = parsed as Record<string, unknown>;
  if (record.version !== 1) return empty;
  const entries = record.entries;
  if (!entries || typeof entries !== "object" || Array.isArray(entries)) return empty;
  const out: Record<string, OutputSnapshotEntry> = Object.create(null);
  for (const [path, raw] of Object.entries(entries as Record<string, unknown>)) {
    const entry = readEntry(path, raw);
    if (entry) out[path] = entry;
  }
  return { version: 1, entries: out };
}

const SKIP_REASONS = new Set<string>(["oversized", "copy-failed", "budget-exceeded"]);

function readEntry(path: string, raw: unknown): OutputSnapshotEntry | null {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const text = (value: unknown) => (typeof value === "string" ? value : "");
  const count = (value: unknown) => (typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : 0);
  if (text(r.originalPath) !== path || !isAbsolutePath(path)) return null;
  const rel = text(r.snapshotRelPath);
  // A copy path must stay inside the outputs folder's files/.
  if (rel !== "" && (containedRelative(rel) !== rel || !rel.startsWith("files/"))) return null;
  const entry: OutputSnapshotEntry = {
    originalPath: path,
    basename: text(r.basename) || lastSegment(path),
    snapshotRelPath: rel,
    size: count(r.size),
    originalMtime: count(r.originalMtime),
    snapshottedAt: count(r.snapshottedAt),
    source: text(r.source),
    refId: text(r.refId),
    refKind: text(r.refKind),
  };
  if (typeof r.skipReason === "string" && SKIP_REASONS.has(r.skipReason)) entry.skipReason = r.skipReason as SnapshotSkipReason;
  return entry;
}

// ----------------------------------------------------------------- module

export interface SnapshotRef {
  source: string;
  refId: string;
  refKind: string;
}

export interface ToolCallRecord {
  id: string;
  name: string;
  input: Record<string, unknown>;
  result: string;
}

/** The files a call created or wrote, as `extractDeliverables` answers for one call. */
export type DeliverablesOf = (call: ToolCallRecord) => Array<{ path: string; operation: string }>;

export function createOutputSnapshots(limits: SnapshotLimits = { maxFileBytes: MAX_SNAPSHOT_FILE_BYTES, budgetBytes: CONVERSATION_SNAPSHOT_BUDGET_BYTES }) {
  const manifests = new Map<string, SnapshotManifest>();
  const queues = new Map<string, Promise<unknown>>();

  const inQueue = <T>(conversationId: string, job: () => Promise<T>): Promise<T> => {
    const previous = queues.get(conversationId) ?? Promise.resolve();
    const run = previous.then(job, job);
    const tail = run.catch(() => undefined);
    queues.set(conversationId, tail);
    void tail.then(() => {
      if (queues.get(conversationId) === tail) queues.delete(conversationId);
    });
    return run;
  };

  // The folder is made only by what writes into it, so that a look-up or a
  // clean-up never brings back the folder of a conversation being deleted.
  const outputsFolder = async (conversationId: string) => normalise(joinPath(await conversationFolder(conversationId), "outputs"));

  async function loadManifest(conversationId: string): Promise<SnapshotManifest> {
    const cached = manifests.get(conversationId);
    if (cached) return cached;
    let manifest: SnapshotManifest = { version: 1, entries: Object.create(null) };
    try {
      const path = joinPath(await outputsFolder(conversationId), "manifest.json");
      if (await exists(path)) manifest = parseManifest(await readTextFile(path));
    } catch (error) {
      log.warn("manifest read failed; read as empty", error);
    }
    manifests.set(conversationId, manifest);
    return manifest;
  }

  /** Records the entry and writes the manifest in one atomic replacement of the file. */
  async function record(conversationId: string, entry: OutputSnapshotEntry): Promise<void> {
    const manifest = await loadManifest(conversationId);
    manifest.entries[entry.originalPath] = entry;
    try {
      const path = joinPath(await outputsFolder(conversationId), "manifest.json");
      await atomicWriteText(path, JSON.stringify(manifest, null, 2));
    } catch (error) {
      log.warn("manifest save failed", error);
    }
  }

  /**
   * The copy's relative path: files/<key>/<name>, or, when another path of
   * the same key and name already holds that place, files/<key>-<n>/<name>.
   */
  function copyPlace(manifest: SnapshotManifest, originalPath: string, name: string): string {
    const taken = new Set<string>();
    for (const entry of Object.values(manifest.entries)) {
      if (entry.originalPath !== originalPath && entry.snapshotRelPath !== "") taken.add(entry.snapshotRelPath);
    }
    const key = snapshotKey(originalPath);
    const own = manifest.entries[originalPath]?.snapshotRelPath;
    let rel = `files/${key}/${name}`;
    if (own && own.endsWith(`/${name}`) && !taken.has(own)) return own;
    for (let n = 2; taken.has(rel); n++) rel = `files/${key}-${n}/${name}`;
    return rel;
  }

  /** Bytes held by the conversation's copies, leaving out the entry of `except`. */
  function usedBytes(manifest: SnapshotManifest, except: string): number {
    let total = 0;
    for (const entry of Object.values(manifest.entries)) {
      if (entry.originalPath !== except && entry.snapshotRelPath !== "") total += entry.size;
    }
    return total;
  }

  async function snapshotFile(conversationId: string, path: string, ref: SnapshotRef): Promise<OutputSnapshotEntry | null> {
    if (!path) return null;
    const originalPath = await normaliseFilePath(path);
    if (!isAbsolutePath(originalPath)) {
      log.warn("[snapshot] rejected non-absolute path", { raw: path, normalised: originalPath });
      return null;
    }
    return inQueue(conversationId, async () => {
      const outputs = await outputsFolder(conversationId);
      if (isInside(originalPath, outputs)) return null;
      let info;
      try {
        info = await stat(originalPath);
      } catch (error) {
        log.warn("[snapshot] stat failed (capability or missing file?)", { path: originalPath, error: String(error) });
        return null;
      }
      if (!info.isFile) return null;
      const basename = lastSegment(originalPath);
      const entry: OutputSnapshotEntry = {
        originalPath,
        basename,
        snapshotRelPath: "",
        size: info.size,
        originalMtime: info.mtime ? info.mtime.getTime() : 0,
        snapshottedAt: Date.now(),
        source: ref.source,
        refId: ref.refId,
        refKind: ref.refKind,
      };
      const manifest = await loadManifest(conversationId);
      if (info.size > limits.maxFileBytes) {
        log.info("snapshot skipped: oversized", { path: originalPath, size: info.size });
        entry.skipReason = "oversized";
      } else if (usedBytes(manifest, originalPath) + info.size > limits.budgetBytes) {
        log.info("snapshot skipped: the conversation's snapshot budget is used up", { path: originalPath, size: info.size });
        entry.skipReason = "budget-exceeded";
      } else {
        const rel = copyPlace(manifest, originalPath, basename);
        try {
          const target = joinPath(outputs, rel);
          await mkdir(target.slice(0, target.lastIndexOf("/")), { recursive: true });
          await copyFile(originalPath, target);
          entry.snapshotRelPath = rel;
        } catch (error) {
          log.warn("snapshot copy failed", { path: originalPath, error: String(error) });
          entry.skipReason = "copy-failed";
        }
      }
      await record(conversationId, entry);
      return entry;
    });
  }

  async function snapshotToolOutputs(
    conversationId: string,
    call: ToolCallRecord,
    workspacePath: string | null,
    deliverablesOf: DeliverablesOf,
  ): Promise<Array<OutputSnapshotEntry | null>> {
    const written = deliverablesOf(call).filter((d) => d.operation === "create" || d.operation === "write");
    const done: Array<OutputSnapshotEntry | null> = [];
    for (const deliverable of written) {
      let path = deliverable.path;
      if (!isAbsolutePath(path) && !path.startsWith("~") && workspacePath) path = joinPath(workspacePath, path);
      done.push(await snapshotFile(conversationId, path, { source: "tool-output", refId: call.id, refKind: call.name }));
    }
    return done;
  }

  const snapshotUserUpload = (conversationId: string, path: string, messageId: string, kind: string) =>
    snapshotFile(conversationId, path, { source: "user-upload", refId: messageId, refKind: kind });

  const snapshotCodeBlockSave = (conversationId: string, path: string, language: string) =>
    snapshotFile(conversationId, path, { source: "code-save", refId: "", refKind: language || "text" });

  async function listSnapshots(conversationId: string): Promise<OutputSnapshotEntry[]> {
    return Object.values((await loadManifest(conversationId)).entries);
  }

  /** The bytes of outputs/<relative path>; null when empty, outside the outputs folder, missing or unreadable. */
  async function readSnapshotBytes(conversationId: string, relativePath: string): Promise<Uint8Array | null> {
    const rel = containedRelative(relativePath);
    if (rel === null) return null;
    try {
      const path = joinPath(await outputsFolder(conversationId), rel);
      if (!(await exists(path))) return null;
      return await readFile(path);
    } catch {
      return null;
    }
  }

  async function snapshotPath(conversationId: string, entry: OutputSnapshotEntry): Promise<string | null> {
    const rel = containedRelative(entry.snapshotRelPath);
    if (rel === null) return null;
    const path = joinPath(await outputsFolder(conversationId), rel);
    return (await exists(path)) ? path : null;
  }

  /**
   * Where the file can be read now. Only the file itself or a recorded copy
   * of that very path is answered; a file that merely shares its name is not.
   * A path the host's file scope refuses is "outside", not "missing": the
   * host never looked, and the tool that named it may well have written it.
   */
  async function resolveFileSource(conversationId: string | null, path: string, workspacePath?: string | null): Promise<FileSource> {
    const expanded = await normaliseFilePath(path);
    const basename = lastSegment(expanded);
    let refused = false;
    const safeExists = (p: string) =>
      exists(p).catch((error: unknown) => {
        if (isOutsideFileScope(error)) refused = true;
        return false;
      });
    const unreadable = (): FileSource =>
      refused ? { status: "outside", basename, originalPath: wanted ?? expanded } : { status: "missing", basename, originalPath: expanded };
    const absolute = isAbsolutePath(expanded);
    let wanted: string | null = absolute ? expanded : null;
    if (absolute && (await safeExists(expanded))) return { status: "available", path: expanded, isFromSnapshot: false };
    const relative = absolute ? null : containedRelative(expanded);
    if (relative !== null && workspacePath) {
      wanted = normalise(joinPath(workspacePath, relative));
      if (await safeExists(wanted)) return { status: "available", path: wanted, isFromSnapshot: false };
    }
    if (!conversationId) return unreadable();
    const outputs = await outputsFolder(conversationId);
    if (relative !== null) {
      const inOutputs = joinPath(outputs, relative);
      if (await safeExists(inOutputs)) return { status: "available", path: inOutputs, isFromSnapshot: false };
    }
    const manifest = await loadManifest(conversationId);
    const entry = wanted ? manifest.entries[wanted] : undefined;
    if (entry) {
      const copy = entry.snapshotRelPath ? await snapshotPath(conversationId, entry) : null;
      return copy ? { status: "available", path: copy, isFromSnapshot: true } : { status: "skipped", entry };
    }
    // A relative name without a workspace: only a recorded path that ends in
    // it, and only when exactly one does.
    if (relative !== null && !workspacePath) {
      const matches = Object.values(manifest.entries).filter((e) => e.originalPath.endsWith(`/${relative}`));
      if (matches.length === 1) {
        const copy = matches[0]!.snapshotRelPath ? await snapshotPath(conversationId, matches[0]!) : null;
        if (copy) return { status: "available", path: copy, isFromSnapshot: true };
      }
    }
    return unreadable();
  }

  /** Writes the embedded files of an imported bundle into the conversation's outputs and records them. */
  async function installSharedAttachments(conversationId: string, attachments: unknown): Promise<{ installed: number; skipped: number }> {
    let installed = 0;
    let skipped = 0;
    if (!attachments || typeof attachments !== "object" || Array.isArray(attachments)) return { installed, skipped };
    const manifest = await loadManifest(conversationId);
    let outputs: string;
    try {
      outputs = await outputsFolder(conversationId);
    } catch (error) {
      log.warn("installSharedAttachments: no outputs folder", error);
      return { installed, skipped: Object.keys(attachments).length };
    }
    for (const [key, raw] of Object.entries(attachments as Record<string, unknown>)) {
      const a = raw && typeof raw === "object" ? (raw as Record<string, unknown>) : {};
      const basenameText = typeof a.basename === "string" ? a.basename : "";
      if (typeof a.data !== "string" || a.data === "") {
        skipped++;
        continue;
      }
      const name = lastSegment(basenameText.replace(/\\/g, "/"));
      if (name === "" || name === "." || name === "..") {
        skipped++;
        continue;
      }
      try {
        const original = await normaliseFilePath(typeof a.originalPath === "string" && a.originalPath !== "" ? a.originalPath : key);
        const bytes = fromBase64(a.data);
        const rel = copyPlace(manifest, original, name);
        const target = joinPath(outputs, rel);
        await mkdir(target.slice(0, target.lastIndexOf("/")), { recursive: true });
        await writeFile(target, bytes);
        manifest.entries[original] = {
          originalPath: original,
          basename: name,
          snapshotRelPath: rel,
          size: typeof a.sizeBytes === "number" && a.sizeBytes >= 0 ? a.sizeBytes : bytes.length,
          originalMtime: 0,
          snapshottedAt: Date.now(),
          source: typeof a.source === "string" ? a.source : "tool-output",
          refId: "shared-import",
          refKind: "shared",
        };
        installed++;
      } catch (error) {
        log.warn("installSharedAttachments: entry failed", { basename: name, error: String(error) });
        skipped++;
      }
    }
    if (installed > 0) {
      try {
        await atomicWriteText(joinPath(outputs, "manifest.json"), JSON.stringify(manifest, null, 2));
      } catch (error) {
        log.warn("manifest save failed", error);
      }
    }
    return { installed, skipped };
  }

  async function cleanupConversationOutputs(conversationId: string): Promise<void> {
    manifests.delete(conversationId);
    queues.delete(conversationId);
    try {
      const folder = await outputsFolder(conversationId);
      if (await exists(folder)) await remove(folder, { recursive: true });
    } catch {
      // nothing to remove, or the folder went with the conversation
    }
  }

  /** Forgets cached manifests (tests). */
  const forget = () => manifests.clear();

  return {
    snapshotFile,
    snapshotToolOutputs,
    snapshotUserUpload,
    snapshotCodeBlockSave,
    resolveFileSource,
    listSnapshots,
    readSnapshotBytes,
    installSharedAttachments,
    cleanupConversationOutputs,
    forget,
  };
}

export type OutputSnapshots = ReturnType<typeof createOutputSnapshots>;

export const outputSnapshots: OutputSnapshots = createOutputSnapshots();
