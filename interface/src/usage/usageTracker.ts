// Counting a model call's token usage: the agent loop reports here after
// every call whose response carried usage, without waiting. The statistics
// store is loaded only when there is something to count.

/** A response's usage as the model adapters report it; a missing count is 0. */
export interface ReportedUsage {
  inputTokens?: number;
  outputTokens?: number;
  cacheReadInputTokens?: number;
  cacheCreationInputTokens?: number;
}

/**
 * Records one model call of a conversation under today's local date, the model
 * and the skill (null when none). A call without input and output tokens is
 * not counted. Never rejects: usage counting must not disturb a run.
 */
export async function recordTurnUsage(
  conversationId: string,
  model: string,
  skill: string | null,
  usage: ReportedUsage,
): Promise<void> {
  const inputTokens = usage.inputTokens ?? 0;
  const outputTokens = usage.outputTokens ?? 0;
  if (inputTokens === 0 && outputTokens === 0) return;
  try {
    const { useUsageStatsStore } = await import("./usageStatsStore");
    useUsageStatsStore.getState().recordTurn({
      sessionId: conversationId,
      model,
      skill,
      inputTokens,
      outputTokens,
      cacheReadTokens: usage.cacheReadInputTokens ?? 0,
      cacheCreationTokens: usage.cacheCreationInputTokens ?? 0,
    });
  } catch {
    // Failures are ignored.
  }
}
