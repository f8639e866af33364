/**
 * Per-run checkpoints: while a run of the agent loop is in a turn, its
 * conversation folder holds checkpoint.json. A run that ends removes it, so a
 * file found at the next start means the application stopped in the middle
 * of a run; the recovery then tells the user, inside that conversation, at
 * which turn the work stopped.
 *
 * Writes and removals of one conversation's checkpoint run one after another
 * in the order they were asked for, so a removal asked for after a write
 * always wins and an ended run leaves nothing behind.
 */

import { exists, joinPath, mkdir, readDir, readTextFile, removeCheckpointFile, writeTextFile } from "../../platform";
import { conversationFolder, conversationsFolder, inFileOrder, safeFileName } from "./sessionDir";
import { isRecord } from "./records";
import type { ConversationIndexEntry, Message } from "./types";

export type CheckpointStatus = "llm_calling" | "tool_executing";

export interface LoopCheckpoint {
  conversationId: string;
  loopId: string;
  /** The turn that was starting (1 for the first turn of the run). */
  turnCount: number;
  /** The conversation's last message when the turn started, or "". */
  lastMessageId: string;
  status: CheckpointStatus;
  /** When the turn started, ms since 1970. */
  timestamp: number;
}

/** A checkpoint older than this at start-up is deleted without a message. */
export const CHECKPOINT_MAX_AGE_MS = 3_600_000;

const CHECKPOINT_FILE = "checkpoint.json";
const checkpointKey = (conversationId: string) => `checkpoint:${conversationId}`;

async function checkpointPath(conversationId: string): Promise<string> {
  return joinPath(await conversationFolder(conversationId), CHECKPOINT_FILE);
}

/** Writes (replaces) the conversation's checkpoint, creating its folder; failures ignored. */
export function writeCheckpoint(checkpoint: LoopCheckpoint): Promise<void> {
  const text = JSON.stringify(checkpoint);
  return inFileOrder(checkpointKey(checkpoint.conversationId), async () => {
    const folder = await conversationFolder(checkpoint.conversationId);
    await mkdir(folder, { recursive: true });
    await writeTextFile(joinPath(folder, CHECKPOINT_FILE), text);
  }).catch(() => {});
}

/**
 * Deletes the conversation's checkpoint when there is one; failures ignored.
 * A file the host cannot delete is emptied instead: an empty checkpoint is no
 * checkpoint, so a finished run never looks interrupted.
 */
export function clearCheckpoint(conversationId: string): Promise<void> {
  return inFileOrder(checkpointKey(conversationId), async () => {
    const path = await checkpointPath(conversationId);
    if (!(await exists(path))) return;
    try {
      await removeCheckpointFile(conversationId);
    } catch {
      await writeTextFile(path, "");
    }
  }).catch(() => {});
}

function readCheckpoint(value: unknown): LoopCheckpoint | null {
  if (!isRecord(value)) return null;
  const { conversationId, loopId, turnCount, lastMessageId, status, timestamp } = value;
  if (typeof conversationId !== "string" || conversationId === "") return null;
  if (typeof turnCount !== "number" || !Number.isFinite(turnCount)) return null;
  if (typeof timestamp !== "number" || !Number.isFinite(timestamp)) return null;
  return {
    conversationId,
    loopId: typeof loopId === "string" ? loopId : "",
    turnCount,
    lastMessageId: typeof lastMessageId === "string" ? lastMessageId : "",
    status: status === "tool_executing" ? "tool_executing" : "llm_calling",
    timestamp,
  };
}

/**
 * The checkpoints at most an hour old. Older ones, unreadable ones and ones
 * that name a conversation other than their folder's are deleted.
 */
export async function findOrphanedCheckpoints(now = Date.now()): Promise<LoopCheckpoint[]> {
  const found: LoopCheckpoint[] = [];
  let root: string;
  try {
    root = await conversationsFolder();
    if (!(await exists(root))) return found;
  } catch {
    return found;
  }
  let entries;
  try {
    entries = await readDir(root);
  } catch {
    return found;
  }
  for (const entry of entries) {
    if (!entry.isDirectory || !entry.name) continue;
    const path = joinPath(root, entry.name, CHECKPOINT_FILE);
    try {
      if (!(await exists(path))) continue;
    } catch {
      continue;
    }
    let checkpoint: LoopCheckpoint | null = null;
    try {
      checkpoint = readCheckpoint(JSON.parse(await readTextFile(path)));
    } catch {
      checkpoint = null;
    }
    if (checkpoint && safeFileName(checkpoint.conversationId) !== entry.name) checkpoint = null;
    if (!checkpoint || now - checkpoint.timestamp > CHECKPOINT_MAX_AGE_MS) {
      // The folder's name is the conversation id the file belongs to.
      await removeCheckpointFile(entry.name).catch(() => {});
      continue;
    }
    found.push(checkpoint);
  }
  return found;
}

const REASONS: Record<CheckpointStatus, string> = {
  llm_calling: "等待模型响应时中断",
  tool_executing: "执行工具时中断",
};

/** The notice that tells the user where the interrupted run stopped. */
export function recoveryText(checkpoint: LoopCheckpoint): string {
  return `⚠️ 上次对话在第 ${checkpoint.turnCount} 轮${REASONS[checkpoint.status]}。你可以继续发送消息恢复工作。`;
}

/** What the recovery needs of the conversation store. */
export interface RecoveryStore {
  getState(): {
    conversationIndex: Record<string, ConversationIndexEntry>;
    loadConversation(id: string): Promise<void>;
    addMessage(id: string, message: Message): void;
  };
}

/**
 * Start-up recovery: one notice in each conversation whose run was
 * interrupted less than an hour ago; every checkpoint found is removed.
 * Returns the ids of the conversations that got a notice.
 */
export function recoverInterruptedRuns(store: RecoveryStore, now = Date.now()): Promise<string[]> {
  // Two recoveries at once would each find the same checkpoints: a second
  // call while one runs shares its outcome.
  recovering ??= recoverOnce(store, now).finally(() => {
    recovering = null;
  });
  return recovering;
}

let recovering: Promise<string[]> | null = null;

async function recoverOnce(store: RecoveryStore, now: number): Promise<string[]> {
  const recovered: string[] = [];
  for (const checkpoint of await findOrphanedCheckpoints(now)) {
    const id = checkpoint.conversationId;
    if (!store.getState().conversationIndex[id]) {
      await clearCheckpoint(id);
      continue;
    }
    await store.getState().loadConversation(id);
    const time = Date.now();
    store.getState().addMessage(id, {
      id: `recovery-${time.toString(36)}`,
      role: "assistant",
      content: recoveryText(checkpoint),
      timestamp: time,
      isSystem: true,
    });
    await clearCheckpoint(id);
    recovered.push(id);
  }
  return recovered;
}
