/**
 * The conversation files: the index of every conversation (index.json) and
 * one message log per conversation (messages.jsonl), with a daily copy of
 * the index. The index is written through the host's atomic write, so a
 * reader always finds a whole file. A log grows by appends that the host
 * flushes to the disk (a line that a crash cut short is ended first, so no
 * complete line is lost and no new one joins it); a message's line is
 * replaced or removed by the host, which writes the result atomically, so
 * only the changed line crosses the bridge. The operations on one file run
 * one after another, in the order they were started.
 *
 * A message is written once when added (appends of 100 ms go out together)
 * and rewritten when it changes. A rewrite, a removal or a read of a log
 * first sends out the lines still waiting for that log, so every message
 * appears in its file once, in its latest form.
 */

import { createLogger } from "../../platform/logger";
import {
  appendMessageLines,
  atomicWriteText,
  dirname,
  exists,
  joinPath,
  mkdir,
  readDir,
  readFile,
  removeConversationFolders,
  removeIndexBackup,
  removeMessageLines,
  replaceMessageLine,
} from "../../platform";
import {
  backupsFolder,
  conversationFolder,
  conversationsFolder,
  inFileOrder,
  queuedInFileOrder,
  safeFileName,
  whenFileOperationsSettled,
} from "./sessionDir";
import { indexEntryOf, isRecord, isStoredMessage, readIndexEntries, sanitizeMessage } from "./records";
import type { Conversation, ConversationIndexEntry, Message } from "./types";
import { errorMessage } from "../../base/errors";

const log = createLogger("conversationStorage");

export interface ConversationIndexFile {
  version: 1;
  entries: Record<string, ConversationIndexEntry>;
}

/** What was wrong with index.json when it was loaded: nothing, or it could not be used. */
export type IndexProblem = "corrupt" | "unreadable" | null;

const APPEND_BATCH_MS = 100;
const INDEX_WRITE_DELAY_MS = 2000;
const DAY_MS = 24 * 60 * 60 * 1000;
const BACKUP_RETENTION_MS = 7 * DAY_MS;

const messagesKey = (conversationId: string) => `messages:${conversationId}`;
const INDEX_KEY = "index";

// ----------------------------------------------------------- file helpers

let folderReady: Promise<void> | null = null;

/** Creates the conversations folder (with missing parents) before the first operation. */
function ensureConversationsFolder(): Promise<void> {
  folderReady ??= conversationsFolder()
    .then((folder) => mkdir(folder, { recursive: true }))
    .catch((error: unknown) => {
      folderReady = null;
      throw error;
    });
  return folderReady;
}

async function indexPath(): Promise<string> {
  return joinPath(await conversationsFolder(), "index.json");
}

async function messagesPath(conversationId: string): Promise<string> {
  return joinPath(await conversationFolder(conversationId), "messages.jsonl");
}

/**
 * The file's text, or null when there is no such file; rejects when it exists
 * and cannot be read. Bytes that are not UTF-8 (a line cut inside a
 * character) become U+FFFD, so one torn line never makes the whole file
 * unreadable.
 */
async function readTextIfExists(path: string): Promise<string | null> {
  if (!(await exists(path))) return null;
  return new TextDecoder("utf-8").decode(await readFile(path));
}

function parsedId(line: string): string | undefined {
  try {
    const value: unknown = JSON.parse(line);
    return isRecord(value) && typeof value.id === "string" ? value.id : undefined;
  } catch {
    return undefined;
  }
}

// ------------------------------------------------------------------ index

let index: ConversationIndexFile | null = null;
let indexLoading: Promise<ConversationIndexFile> | null = null;
let indexProblem: IndexProblem = null;
let changesBeforeLoad: Array<(entries: Record<string, ConversationIndexEntry>) => void> = [];
let indexTimer: ReturnType<typeof setTimeout> | null = null;

async function readIndexFile(): Promise<ConversationIndexFile> {
  await ensureConversationsFolder();
  const path = await indexPath();
  let text: string | null;
  try {
    text = await readTextIfExists(path);
  } catch (error) {
    indexProblem = "unreadable";
    log.error(`index.json could not be read; starting from an empty index: ${errorMessage(error)}`);
    return { version: 1, entries: {} };
  }
  if (text === null) return { version: 1, entries: {} };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  if (!isRecord(parsed) || !isRecord(parsed.entries)) {
    indexProblem = "corrupt";
    // The unusable text stays beside the index for whoever wants to look at it;
    // the next index write replaces index.json.
    const aside = joinPath(dirname(path), `index.corrupt-${Date.now()}.json`);
    log.error(`index.json is not a conversation index; it is kept as ${aside} and an empty index is used`);
    await atomicWriteText(aside, text).catch((error: unknown) =>
      log.warn(`could not keep the unusable index as ${aside}: ${errorMessage(error)}`),
    );
    return { version: 1, entries: {} };
  }
  const { entries, dropped } = readIndexEntries(parsed.entries);
  if (dropped > 0) log.warn(`index.json: ${dropped} entr${dropped === 1 ? "y" : "ies"} without an id or of the wrong form left out`);
  return { version: 1, entries };
}

/** The in-memory index, loaded from index.json on first use (missing or unusable: empty). */
export function loadIndex(): Promise<ConversationIndexFile> {
  indexLoading ??= readIndexFile().then(
    (loaded) => {
      const changes = changesBeforeLoad;
      changesBeforeLoad = [];
      for (const change of changes) change(loaded.entries);
      index = loaded;
      if (changes.length > 0) scheduleIndexWrite();
      return loaded;
    },
    (error: unknown) => {
      indexLoading = null;
      throw error;
    },
  );
  return indexLoading;
}

/** Why the loaded index.json could not be used, or null. */
export function getIndexProblem(): IndexProblem {
  return indexProblem;
}

function changeIndex(change: (entries: Record<string, ConversationIndexEntry>) => void): void {
  if (index) {
    change(index.entries);
    scheduleIndexWrite();
    return;
  }
  changesBeforeLoad.push(change);
  loadIndex().catch((error: unknown) => log.warn(`index could not be loaded: ${errorMessage(error)}`));
}

export function updateIndexEntry(entry: ConversationIndexEntry): void {
  const copy = structuredClone(entry);
  changeIndex((entries) => {
    entries[copy.id] = copy;
  });
}

export function removeIndexEntry(conversationId: string): void {
  changeIndex((entries) => {
    delete entries[conversationId];
  });
}

function scheduleIndexWrite(): void {
  if (indexTimer !== null) return;
  indexTimer = setTimeout(() => {
    indexTimer = null;
    writeIndexNow().catch(() => {});
  }, INDEX_WRITE_DELAY_MS);
}

/** Writes the whole in-memory index now (only once it has been loaded). */
function writeIndexNow(): Promise<void> {
  if (indexTimer !== null) {
    clearTimeout(indexTimer);
    indexTimer = null;
  }
  if (!index) return Promise.resolve();
  const current = index;
  return inFileOrder(INDEX_KEY, async () => {
    const text = JSON.stringify(current, null, 2);
    await atomicWriteText(await indexPath(), text);
  }).catch((error: unknown) => {
    log.warn(`index write failed: ${errorMessage(error)}`);
    throw error;
  });
}

// ------------------------------------------------------------- known ids

const knownIds = new Map<string, Set<string>>();
/** Conversations whose log has been read into `knownIds` in this run. */
const idsRead = new Set<string>();
/** Conversations whose files were deleted; nothing is written for them again. */
const deleted = new Set<string>();

function known(conversationId: string): Set<string> {
  let ids = knownIds.get(conversationId);
  if (!ids) {
    ids = new Set();
    knownIds.set(conversationId, ids);
  }
  return ids;
}

// ---------------------------------------------------------------- appends

interface PendingLine {
  id: string;
  line: string;
  resolve: () => void;
  reject: (error: unknown) => void;
}

let pending = new Map<string, PendingLine[]>();
let batchTimer: ReturnType<typeof setTimeout> | null = null;

/**
 * Queues the message for its conversation's log unless its id was already
 * written or read there. Resolves when the line is in the file; rejects when
 * its batch could not be written.
 */
export function appendMessage(conversationId: string, message: Message): Promise<void> {
  if (deleted.has(conversationId)) return Promise.resolve();
  const ids = known(conversationId);
  if (ids.has(message.id)) return Promise.resolve();
  ids.add(message.id);
  const line = JSON.stringify(sanitizeMessage(message));
  return new Promise<void>((resolve, reject) => {
    let lines = pending.get(conversationId);
    if (!lines) {
      lines = [];
      pending.set(conversationId, lines);
    }
    lines.push({ id: message.id, line, resolve, reject });
    batchTimer ??= setTimeout(() => {
      batchTimer = null;
      void writePendingNow();
    }, APPEND_BATCH_MS);
  });
}

/**
 * Appends the lines of one batch to the log, through the log's order. The
 * host makes the log's folders when missing; a failed append is not tried
 * again, since its lines may have reached the file.
 */
function writeBatch(conversationId: string, lines: PendingLine[]): Promise<void> {
  const written = inFileOrder(messagesKey(conversationId), () =>
    appendMessageLines(
      safeFileName(conversationId),
      lines.map((l) => l.line),
    ),
  );
  return written.then(
    () => {
      for (const l of lines) l.resolve();
    },
    (error: unknown) => {
      log.warn(`messages of ${conversationId} could not be written: ${errorMessage(error)}`);
      // Not in the file: their next rewrite stores them.
      const ids = known(conversationId);
      for (const l of lines) {
        ids.delete(l.id);
        l.reject(error);
      }
    },
  );
}

/** Sends out the waiting lines of one conversation (in its log's order), or of all. */
function sendPending(conversationId?: string): Promise<void> {
  const taken: Array<[string, PendingLine[]]> = [];
  if (conversationId === undefined) {
    taken.push(...pending);
    pending = new Map();
  } else {
    const lines = pending.get(conversationId);
    if (lines) {
      pending.delete(conversationId);
      taken.push([conversationId, lines]);
    }
  }
  if (pending.size === 0 && batchTimer !== null) {
    clearTimeout(batchTimer);
    batchTimer = null;
  }
  return Promise.all(taken.map(([id, lines]) => writeBatch(id, lines))).then(() => undefined);
}

/** Writes all waiting lines of all logs at once. */
function writePendingNow(): Promise<void> {
  return sendPending();
}

/** Writes all waiting lines of all logs now, without waiting for the batch timer; the index is left alone. */
export function flushPendingMessages(): Promise<void> {
  return writePendingNow();
}

// --------------------------------------------------------------- rewrites

interface WaitingRewrite {
  messageId: string;
  fromEnd: boolean;
  /** The latest form handed in; written when the rewrite's turn comes. */
  message: Message;
  /** The file's count of queued operations right after this one was queued. */
  position: number;
  written: Promise<void>;
}

/** Per log, its rewrite queued last, while it has not started. */
const waitingRewrites = new Map<string, WaitingRewrite>();

/**
 * Replaces the (first, or with `fromEnd` the last) line of the message in its
 * log, host-side. A message that is not in the log (its earlier write
 * failed) is added to its end instead. Failures are logged.
 */
function rewriteMessage(conversationId: string, message: Message, fromEnd: boolean): Promise<void> {
  if (deleted.has(conversationId)) return Promise.resolve();
  void sendPending(conversationId);
  const key = messagesKey(conversationId);
  // A message rewritten again before its waiting rewrite has started (a batch
  // of tool calls records each result) is written once, in its latest form,
  // when nothing else was queued for the file in between: every form reaches
  // the disk no later than it would one by one, and the file ends the same.
  const waiting = waitingRewrites.get(key);
  if (waiting && waiting.messageId === message.id && waiting.fromEnd === fromEnd && waiting.position === queuedInFileOrder(key)) {
    waiting.message = message;
    return waiting.written;
  }
  const rewrite: WaitingRewrite = { messageId: message.id, fromEnd, message, position: 0, written: Promise.resolve() };
  rewrite.written = inFileOrder(key, async () => {
    if (waitingRewrites.get(key) === rewrite) waitingRewrites.delete(key);
    // The store's messages are never changed in place, so the form taken now is the one handed in last.
    const line = JSON.stringify(sanitizeMessage(rewrite.message));
    await replaceMessageLine(safeFileName(conversationId), rewrite.messageId, line, fromEnd);
    known(conversationId).add(rewrite.messageId);
  }).catch((error: unknown) => log.warn(`rewrite of message ${message.id} of ${conversationId} failed: ${errorMessage(error)}`));
  rewrite.position = queuedInFileOrder(key);
  waitingRewrites.set(key, rewrite);
  return rewrite.written;
}

/** Rewrites the stored line of that message. */
export function replaceMessageById(conversationId: string, message: Message): Promise<void> {
  return rewriteMessage(conversationId, message, false);
}

/** Rewrites the stored line of the conversation's last message with its latest form. */
export function updateLastMessage(conversationId: string, message: Message): Promise<void> {
  return rewriteMessage(conversationId, message, true);
}

/** Removes the lines of these messages from the log (lines that do not parse stay). */
export function removeMessages(conversationId: string, messageIds: readonly string[]): Promise<void> {
  if (deleted.has(conversationId) || messageIds.length === 0) return Promise.resolve();
  const ids = new Set(messageIds);
  void sendPending(conversationId);
  return inFileOrder(messagesKey(conversationId), async () => {
    await removeMessageLines(safeFileName(conversationId), [...ids]);
    const knownHere = known(conversationId);
    for (const id of ids) knownHere.delete(id);
  }).catch((error: unknown) => log.warn(`removal of messages of ${conversationId} failed: ${errorMessage(error)}`));
}

// ----------------------------------------------------------------- reading

/** The messages of the conversation's log in file order; empty when it is missing or unreadable. */
export function loadMessages(conversationId: string): Promise<Message[]> {
  void sendPending(conversationId);
  return inFileOrder(messagesKey(conversationId), async () => {
    const path = await messagesPath(conversationId);
    let text: string | null;
    try {
      text = await readTextIfExists(path);
    } catch (error) {
      log.warn(`loadMessages(${conversationId}) readTextFile failed:`, error);
      return [];
    }
    if (text === null) return [];
    const lines = text.trimEnd().split("\n").filter((l) => l.trim() !== "");
    const messages: Message[] = [];
    let skipped = 0;
    for (const l of lines) {
      let value: unknown;
      try {
        value = JSON.parse(l);
      } catch {
        skipped++;
        continue;
      }
      if (isStoredMessage(value)) messages.push(value);
      else skipped++;
    }
    if (skipped > 0) {
      log.warn(
        `loadMessages(${conversationId}): skipped ${skipped}/${lines.length} corrupt line(s). ` +
          `The affected messages are lost, but ${messages.length} intact message(s) recovered.`,
      );
    }
    const ids = known(conversationId);
    for (const m of messages) ids.add(m.id);
    idsRead.add(conversationId);
    return messages;
  });
}

/** Reads the ids already in the log into the known ids, once per run. */
function readKnownIds(conversationId: string): Promise<void> {
  if (idsRead.has(conversationId)) return Promise.resolve();
  return inFileOrder(messagesKey(conversationId), async () => {
    const text = await readTextIfExists(await messagesPath(conversationId));
    const ids = known(conversationId);
    for (const l of text === null ? [] : text.split("\n")) {
      const id = parsedId(l);
      if (id !== undefined) ids.add(id);
    }
    idsRead.add(conversationId);
  });
}

// ------------------------------------------------------------- whole files

/**
 * Writes a whole conversation: each message not yet in its log, then its
 * index entry, both at once. Rejects when its messages could not be written.
 */
export async function migrateConversation(conversation: Conversation): Promise<void> {
  await ensureConversationsFolder();
  // A conversation written before (by a run that stopped halfway) is completed, not doubled.
  await readKnownIds(conversation.id);
  const appended = conversation.messages.map((m) => appendMessage(conversation.id, m));
  await writePendingNow();
  await Promise.all(appended);
  await loadIndex();
  updateIndexEntry(indexEntryOf(conversation));
  await writeIndexNow();
}

/** Removes conversations/<id> and sessions/<id> with all their content; failures ignored. */
export async function deleteConversationFiles(conversationId: string): Promise<void> {
  deleted.add(conversationId);
  const lines = pending.get(conversationId);
  if (lines) {
    pending.delete(conversationId);
    for (const l of lines) l.resolve();
  }
  knownIds.delete(conversationId);
  await inFileOrder(messagesKey(conversationId), async () => {
    try {
      await removeConversationFolders(conversationId);
    } catch (error) {
      log.warn(`could not delete the files of ${conversationId}: ${errorMessage(error)}`);
      await emptyConversationFiles(await conversationFolder(conversationId));
    }
  }).catch(() => {});
}

/**
 * When the host cannot delete a conversation's folder, the text it holds
 * (messages, checkpoint, tool results) is emptied, so what the user deleted
 * cannot be read back.
 */
async function emptyConversationFiles(folder: string): Promise<void> {
  const files = [joinPath(folder, "messages.jsonl"), joinPath(folder, "checkpoint.json")];
  try {
    const results = joinPath(folder, "results");
    if (await exists(results)) {
      for (const entry of await readDir(results)) if (entry.isFile) files.push(joinPath(results, entry.name));
    }
  } catch {
    // the files named above are still emptied
  }
  for (const file of files) {
    try {
      if (await exists(file)) await atomicWriteText(file, "");
    } catch {
      // nothing more can be done here
    }
  }
}

// ------------------------------------------------------------- life cycle

let started: Promise<void> | null = null;

/** Creates the conversations folder, loads the index and makes today's index backup in the background. */
export function initConversationStorage(): Promise<void> {
  started ??= (async () => {
    await ensureConversationsFolder();
    await loadIndex();
    backupIndexDaily().catch(() => {});
  })().catch((error: unknown) => {
    started = null;
    throw error;
  });
  return started;
}

/** Writes every waiting line and the index now, and waits for the writes already under way. */
export async function shutdownConversationStorage(): Promise<void> {
  await Promise.allSettled([writePendingNow(), writeIndexNow()]);
  await whenFileOperationsSettled();
}

function utcDate(time: number): string {
  return new Date(time).toISOString().slice(0, 10);
}

const BACKUP_NAME = /^index\.(\d{4})-(\d{2})-(\d{2})\.json$/;

/** backups/index.YYYY-MM-DD.json once per UTC day; backups older than 7 days are deleted. */
export async function backupIndexDaily(now = Date.now()): Promise<void> {
  const folder = await backupsFolder();
  const today = joinPath(folder, `index.${utcDate(now)}.json`);
  if (await exists(today)) return;
  await mkdir(folder, { recursive: true });
  try {
    const text = await readTextIfExists(await indexPath());
    // A copy is only worth keeping when it is an index; an unusable one is kept aside already.
    if (text !== null && isRecord(safeParse(text))) await atomicWriteText(today, text);
  } catch {
    // no backup today; the older ones stay
  }
  try {
    for (const entry of await readDir(folder)) {
      if (!entry.name.startsWith("index.")) continue;
      const match = BACKUP_NAME.exec(entry.name);
      if (!match) continue;
      const midnight = Date.UTC(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
      if (now - midnight > BACKUP_RETENTION_MS) await removeIndexBackup(entry.name).catch(() => {});
    }
  } catch {
    // the next start tries again
  }
}

function safeParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}
