// The files a conversation's tool calls touched, one entry per path: a read
// never replaces an entry; a write or create does and moves it to its own
// place in time. Shown creates first, then writes, then reads, latest first.

import { extractDeliverables, type DeliverableOperation, type ToolCallLike } from "../chat/toolSteps";
import type { Message } from "../chat/store/types";

export interface OperatedFile {
  path: string;
  operation: DeliverableOperation;
  /** Position of the operation that made the entry what it is. */
  position: number;
}

const RANK: Record<DeliverableOperation, number> = { create: 0, write: 1, read: 2 };

export function operatedFiles(calls: readonly ToolCallLike[]): OperatedFile[] {
  // The whole run decides which paths stay (moves drop their sources); each
  // call on its own gives where in time its operation happened.
  const kept = new Map(extractDeliverables(calls, { mode: "file-ops" }).map((d) => [d.path, d.operation]));
  const entries = new Map<string, OperatedFile>();
  calls.forEach((call, position) => {
    for (const { path, operation } of extractDeliverables([call], { mode: "file-ops" })) {
      if (!kept.has(path)) continue;
      const existing = entries.get(path);
      if (existing && operation === "read") continue;
      entries.set(path, { path, operation, position });
    }
  });
  for (const [path, operation] of kept) {
    if (!entries.has(path)) entries.set(path, { path, operation, position: -1 });
  }
  return [...entries.values()].sort((a, b) => RANK[a.operation] - RANK[b.operation] || b.position - a.position);
}

export function conversationToolCalls(messages: readonly Message[]): ToolCallLike[] {
  return messages.flatMap((m) => m.toolCalls ?? []);
}
