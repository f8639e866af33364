/**
 * The texts of the bars and chips around a conversation's messages, without
 * their pixels: the context warning level, a background agent's chip, the
 * rounds and capability of an IM conversation, the computer-use line and the
 * usage chip.
 */

import { formatPlural, type Locale, type StringTable } from "../i18n";
import { formatTokenCount } from "../usage/usageAggregation";
import type { Conversation } from "./store/types";

export type ContextWarning = "none" | "warning" | "critical";

/** 0 none, 1 warning, 2 or more critical. */
export function contextWarningOf(level: number | undefined): ContextWarning {
  if (typeof level !== "number" || !(level >= 1)) return "none";
  return level >= 2 ? "critical" : "warning";
}

/** A background sub-agent run as its registry reports it. */
export interface BackgroundAgentTask {
  taskId: string;
  agentName: string;
  status: "running" | "completed" | "error";
  /** ms */
  startTime: number;
  /** ms; set once it has ended. */
  endTime?: number;
  conversationId?: string;
  subagentId: string;
  currentActivity?: string;
  toolCallCount?: number;
}

/** What a chip says after the agent's name: its activity while it works, else its run time. */
export function backgroundAgentDetail(task: BackgroundAgentTask, now: number): string {
  if (task.status === "running" && task.currentActivity) {
    const calls = task.toolCallCount ?? 0;
    return calls > 0 ? `${task.currentActivity} (${calls})` : task.currentActivity;
  }
  const end = task.status === "running" ? now : (task.endTime ?? now);
  return `${Math.max(0, Math.floor((end - task.startTime) / 1000))}s`;
}

export interface ImSessionInfo {
  key: string;
  conversationId: string;
  messageCount?: number;
  capability?: string;
  chatName?: string;
}

/** Rounds of an IM conversation: the session's count, else the user messages so far. */
export function imRounds(conversation: Pick<Conversation, "messages">, session: ImSessionInfo | undefined): number {
  if (session && typeof session.messageCount === "number") return session.messageCount;
  return (conversation.messages ?? []).filter((m) => m.role === "user" && !m.isSystem).length;
}

/** The capability in force: the session's, else the channel's, else "safe_tools". */
export function imCapabilityOf(session: ImSessionInfo | undefined, channel: { capability?: string } | undefined): string {
  return session?.capability || channel?.capability || "safe_tools";
}

/** The creation time of a conversation as the IM bar shows it (two-digit hour and minute). */
export function imStartedTime(createdAt: number): string {
  return new Date(createdAt).toLocaleTimeString("zh-CN", { hour: "2-digit", minute: "2-digit" });
}

/** The computer-use line while a session is active; null otherwise. */
export function computerUseLine(status: { status?: string; stepCount?: number } | undefined): string | null {
  if (status?.status !== "active") return null;
  const steps = status.stepCount ?? 0;
  return steps > 0 ? `正在操控电脑 · 第 ${steps} 步` : "正在操控电脑";
}

/** A token count in short form: 1.2M, 1.5k, 999 (the usage page writes counts the same way). */
export { formatTokenCount };

export interface UsageTotals {
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheCreationTokens: number;
  requests: number;
}

type UsageTexts = Pick<
  StringTable["chat"],
  "usageChipInput" | "usageChipOutput" | "usageChipCache" | "usageChipRequests" | "usageChipTokens"
>;

/** The usage chip's text and tool tip; null when there is nothing to show. */
export function usageChip(totals: UsageTotals | undefined, t: UsageTexts, locale: Locale): { text: string; tooltip: string } | null {
  if (!totals || (totals.inputTokens === 0 && totals.outputTokens === 0)) return null;
  const requests = formatPlural(t.usageChipRequests, totals.requests, locale);
  const total = totals.inputTokens + totals.outputTokens;
  const tokens = formatPlural(t.usageChipTokens, total, locale, { tokens: formatTokenCount(total) });
  const cache =
    totals.cacheReadTokens !== 0 || totals.cacheCreationTokens !== 0 ? ` (${t.usageChipCache} ${formatTokenCount(totals.cacheReadTokens)})` : "";
  return {
    text: `${tokens} · ${requests}`,
    tooltip: [
      `${t.usageChipInput}: ${formatTokenCount(totals.inputTokens)}${cache}`,
      `${t.usageChipOutput}: ${formatTokenCount(totals.outputTokens)}`,
      requests,
    ].join(" · "),
  };
}
