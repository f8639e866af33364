import { beforeEach, describe, expect, it } from "vitest";
import { useUsageStatsStore, type UsageEntry } from "./usageStatsStore";
import { recordTurnUsage, type ReportedUsage } from "./usageTracker";

const store = () => useUsageStatsStore.getState();

beforeEach(() => {
  window.localStorage.clear();
  useUsageStatsStore.setState({ records: [], conversationTotals: {} });
});

describe("recordTurnUsage", () => {
  it.each<{ name: string; skill: string | null; usage: ReportedUsage; entry: UsageEntry | null }>([
    {
      name: "all four counts go to their sums",
      skill: "pdf",
      usage: { inputTokens: 100, outputTokens: 20, cacheReadInputTokens: 70, cacheCreationInputTokens: 5 },
      entry: {
        skill: "pdf",
        model: "m1",
        requests: 1,
        inputTokens: 100,
        outputTokens: 20,
        cacheReadTokens: 70,
        cacheCreationTokens: 5,
      },
    },
    {
      name: "usage without cache counts records 0 for them",
      skill: null,
      usage: { inputTokens: 9, outputTokens: 1 },
      entry: {
        skill: null,
        model: "m1",
        requests: 1,
        inputTokens: 9,
        outputTokens: 1,
        cacheReadTokens: 0,
        cacheCreationTokens: 0,
      },
    },
    {
      name: "input alone is counted",
      skill: null,
      usage: { inputTokens: 3 },
      entry: {
        skill: null,
        model: "m1",
        requests: 1,
        inputTokens: 3,
        outputTokens: 0,
        cacheReadTokens: 0,
        cacheCreationTokens: 0,
      },
    },
    { name: "no input and no output is not counted", skill: null, usage: { cacheReadInputTokens: 50 }, entry: null },
    { name: "an empty usage is not counted", skill: "pdf", usage: {}, entry: null },
  ])("$name", async ({ skill, usage, entry }) => {
    await recordTurnUsage("conv-1", "m1", skill, usage);
    if (entry === null) {
      expect(store().records).toEqual([]);
      expect(store().conversationTotals).toEqual({});
      return;
    }
    expect(store().records).toHaveLength(1);
    expect(store().records[0]!.entries).toEqual([entry]);
    const { skill: _s, model: _m, ...totals } = entry;
    expect(store().getConversationUsage("conv-1")).toEqual(totals);
  });

  it("ignores a failure of the store", async () => {
    useUsageStatsStore.setState({
      recordTurn: () => {
        throw new Error("broken");
      },
    });
    await expect(recordTurnUsage("c", "m", null, { inputTokens: 1, outputTokens: 1 })).resolves.toBeUndefined();
  });
});
