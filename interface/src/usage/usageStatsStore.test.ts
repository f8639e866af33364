import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  MAX_USAGE_RECORDS,
  USAGE_STATS_STORAGE_KEY,
  migrateUsageStats,
  useUsageStatsStore,
  type ConversationUsage,
  type TurnUsage,
  type UsageRecord,
} from "./usageStatsStore";

const store = () => useUsageStatsStore.getState();

function turn(partial: Partial<TurnUsage>): TurnUsage {
  return {
    sessionId: "c1",
    model: "claude-sonnet",
    skill: null,
    inputTokens: 0,
    outputTokens: 0,
    cacheReadTokens: 0,
    cacheCreationTokens: 0,
    ...partial,
  };
}

const totals = (requests: number, i: number, o: number, cr = 0, cc = 0): ConversationUsage => ({
  requests,
  inputTokens: i,
  outputTokens: o,
  cacheReadTokens: cr,
  cacheCreationTokens: cc,
});

const entry = (skill: string | null, model: string, t: ConversationUsage) => ({ skill, model, ...t });

/** Restores the store from what web storage holds now. */
async function reload(): Promise<void> {
  await useUsageStatsStore.persist.rehydrate();
}

function stored(): unknown {
  const text = window.localStorage.getItem(USAGE_STATS_STORAGE_KEY);
  return text === null ? null : JSON.parse(text);
}

beforeEach(() => {
  window.localStorage.clear();
  useUsageStatsStore.setState({ records: [], conversationTotals: {} });
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date("2025-06-15T12:00:00Z"));
});

afterEach(() => {
  vi.useRealTimers();
});

describe("recording", () => {
  interface Call {
    at?: string;
    turn: Partial<TurnUsage>;
  }
  const cases: Array<{
    name: string;
    calls: Call[];
    records: UsageRecord[];
    conversations: Record<string, ConversationUsage>;
  }> = [
    {
      name: "0 input and 0 output change nothing, even with cache counts",
      calls: [{ turn: { cacheReadTokens: 500, cacheCreationTokens: 20 } }],
      records: [],
      conversations: {},
    },
    {
      name: "output alone is counted",
      calls: [{ turn: { outputTokens: 7 } }],
      records: [{ date: "2025-06-15", entries: [entry(null, "claude-sonnet", totals(1, 0, 7))] }],
      conversations: { c1: totals(1, 0, 7) },
    },
    {
      name: "one model with skill pdf and without gives two entries, in order of first use",
      calls: [
        { turn: { skill: "pdf", inputTokens: 100, outputTokens: 10 } },
        { turn: { skill: null, inputTokens: 50, outputTokens: 5 } },
        { turn: { skill: "pdf", inputTokens: 1, outputTokens: 1 } },
      ],
      records: [
        {
          date: "2025-06-15",
          entries: [entry("pdf", "claude-sonnet", totals(2, 101, 11)), entry(null, "claude-sonnet", totals(1, 50, 5))],
        },
      ],
      conversations: { c1: totals(3, 151, 16) },
    },
    {
      name: "one skill with two models gives two entries",
      calls: [
        { turn: { skill: "xlsx", model: "a", inputTokens: 3, outputTokens: 4, cacheReadTokens: 2 } },
        { turn: { skill: "xlsx", model: "b", inputTokens: 5, outputTokens: 6, cacheCreationTokens: 9 } },
      ],
      records: [
        {
          date: "2025-06-15",
          entries: [entry("xlsx", "a", totals(1, 3, 4, 2, 0)), entry("xlsx", "b", totals(1, 5, 6, 0, 9))],
        },
      ],
      conversations: { c1: totals(2, 8, 10, 2, 9) },
    },
    {
      name: "days follow local midnight, records in order of creation",
      calls: [
        { at: "2025-06-15T23:59:59.999", turn: { inputTokens: 1, outputTokens: 1 } },
        { at: "2025-06-16T00:00:00.000", turn: { inputTokens: 2, outputTokens: 2 } },
        { at: "2025-06-14T10:00:00.000", turn: { inputTokens: 3, outputTokens: 3 } },
      ],
      records: [
        { date: "2025-06-15", entries: [entry(null, "claude-sonnet", totals(1, 1, 1))] },
        { date: "2025-06-16", entries: [entry(null, "claude-sonnet", totals(1, 2, 2))] },
        { date: "2025-06-14", entries: [entry(null, "claude-sonnet", totals(1, 3, 3))] },
      ],
      conversations: { c1: totals(3, 6, 6) },
    },
    {
      name: "each conversation has its own totals across days",
      calls: [
        { at: "2025-06-15T08:00:00Z", turn: { sessionId: "a", inputTokens: 10, outputTokens: 1 } },
        { at: "2025-06-16T08:00:00Z", turn: { sessionId: "a", inputTokens: 20, outputTokens: 2 } },
        { at: "2025-06-16T09:00:00Z", turn: { sessionId: "b", inputTokens: 5, outputTokens: 5, cacheReadTokens: 4 } },
      ],
      records: [
        { date: "2025-06-15", entries: [entry(null, "claude-sonnet", totals(1, 10, 1))] },
        { date: "2025-06-16", entries: [entry(null, "claude-sonnet", totals(2, 25, 7, 4))] },
      ],
      conversations: { a: totals(2, 30, 3), b: totals(1, 5, 5, 4) },
    },
    {
      name: "counts that are not numbers of 0 or more add nothing",
      calls: [{ turn: { inputTokens: 5, outputTokens: Number.NaN, cacheReadTokens: -3 } }],
      records: [{ date: "2025-06-15", entries: [entry(null, "claude-sonnet", totals(1, 5, 0))] }],
      conversations: { c1: totals(1, 5, 0) },
    },
  ];

  it.each(cases)("$name", ({ calls, records, conversations }) => {
    for (const call of calls) {
      if (call.at) vi.setSystemTime(new Date(call.at));
      store().recordTurn(turn(call.turn));
    }
    expect(store().records).toEqual(records);
    expect(store().conversationTotals).toEqual(conversations);
  });

  it.each([
    { name: "00:30 eight hours east of UTC, where UTC is still on the day before", zone: "Asia/Shanghai", hour: 0, utcDate: 9 },
    { name: "20:00 seven hours west of UTC, where UTC is already on the next day", zone: "America/Los_Angeles", hour: 20, utcDate: 11 },
  ])("a call at $name counts under the local date", ({ zone, hour, utcDate }) => {
    const saved = process.env.TZ;
    process.env.TZ = zone;
    try {
      vi.setSystemTime(new Date(2025, 2, 10, hour, 30));
      expect(new Date().getDate()).toBe(10);
      expect(new Date().getUTCDate()).toBe(utcDate);
      store().recordTurn(turn({ inputTokens: 10, outputTokens: 1 }));
      expect(store().records.map((r) => r.date)).toEqual(["2025-03-10"]);
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  });

  it("writes both parts to web storage as version 2", () => {
    store().recordTurn(turn({ inputTokens: 3, outputTokens: 4 }));
    expect(stored()).toEqual({
      state: {
        records: [{ date: "2025-06-15", entries: [entry(null, "claude-sonnet", totals(1, 3, 4))] }],
        conversationTotals: { c1: totals(1, 3, 4) },
      },
      version: 2,
    });
  });

  it("drops the oldest day on the 91st distinct day", () => {
    const start = Date.parse("2025-01-01T12:00:00Z");
    for (let day = 0; day <= MAX_USAGE_RECORDS; day++) {
      vi.setSystemTime(start + day * 86_400_000);
      store().recordTurn(turn({ inputTokens: day + 1, outputTokens: 1 }));
    }
    const records = store().records;
    expect(records).toHaveLength(MAX_USAGE_RECORDS);
    expect(records[0]!.date).toBe("2025-01-02");
    expect(records.at(-1)!.date).toBe("2025-04-01");
    expect(store().getRecord("2025-01-01")).toBeUndefined();
    // The conversation keeps counting what the days no longer show.
    expect(store().getConversationUsage("c1")!.requests).toBe(MAX_USAGE_RECORDS + 1);
  });

  it("drops the oldest date, not the first created, when days came out of order", async () => {
    // 90 days restored in creation order that is not date order: the oldest date sits last.
    const dates = Array.from({ length: MAX_USAGE_RECORDS }, (_, i) => new Date(Date.UTC(2025, 1, 1 + i)));
    const records = [...dates.slice(1), dates[0]!].map((d) => ({
      date: d.toISOString().slice(0, 10),
      entries: [entry(null, "m", totals(1, 1, 1))],
    }));
    window.localStorage.setItem(
      USAGE_STATS_STORAGE_KEY,
      JSON.stringify({ state: { records, conversationTotals: {} }, version: 2 }),
    );
    await reload();
    vi.setSystemTime(new Date("2025-06-15T12:00:00Z"));
    store().recordTurn(turn({ inputTokens: 1, outputTokens: 1 }));
    const dates2 = store().records.map((r) => r.date);
    expect(dates2).toHaveLength(MAX_USAGE_RECORDS);
    expect(dates2).not.toContain("2025-02-01");
    expect(dates2).toContain("2025-02-02");
    expect(dates2).toContain("2025-06-15");
  });
});

describe("reading", () => {
  beforeEach(() => {
    // Created out of date order: 16th, 14th, 15th.
    for (const [at, tokens] of [
      ["2025-06-16T10:00:00Z", 16],
      ["2025-06-14T10:00:00Z", 14],
      ["2025-06-15T10:00:00Z", 15],
    ] as const) {
      vi.setSystemTime(new Date(at));
      store().recordTurn(turn({ sessionId: "c1", inputTokens: tokens, outputTokens: 1 }));
    }
    store().recordTurn(turn({ sessionId: "c2", inputTokens: 1, outputTokens: 1 }));
  });

  it.each([
    { n: 0, dates: [] },
    { n: -2, dates: [] },
    { n: 1, dates: ["2025-06-16"] },
    { n: 2, dates: ["2025-06-15", "2025-06-16"] },
    { n: 5, dates: ["2025-06-14", "2025-06-15", "2025-06-16"] },
  ])("getRecentRecords($n) gives the last days by date, oldest first", ({ n, dates }) => {
    expect(store().getRecentRecords(n).map((r) => r.date)).toEqual(dates);
  });

  it.each([
    { date: "2025-06-14", input: 14 },
    { date: "2025-06-15", input: 16 },
    { date: "2025-06-16", input: 16 },
  ])("getRecord($date) gives that day", ({ date, input }) => {
    expect(store().getRecord(date)?.entries[0]?.inputTokens).toBe(input);
  });

  it("getRecord of a day without usage is undefined", () => {
    expect(store().getRecord("2025-06-13")).toBeUndefined();
  });

  it("getConversationUsage gives the totals; clearConversationUsage removes only that conversation", () => {
    expect(store().getConversationUsage("c1")).toEqual(totals(3, 45, 3));
    expect(store().getConversationUsage("c2")).toEqual(totals(1, 1, 1));
    expect(store().getConversationUsage("toString")).toBeUndefined();
    store().clearConversationUsage("c1");
    expect(store().getConversationUsage("c1")).toBeUndefined();
    expect(store().getConversationUsage("c2")).toEqual(totals(1, 1, 1));
    // The days keep their counts.
    expect(store().records).toHaveLength(3);
    expect((stored() as { state: { conversationTotals: object } }).state.conversationTotals).toEqual({
      c2: totals(1, 1, 1),
    });
  });
});

describe("restoring", () => {
  // A record as version 1 of the store wrote it: days only.
  const V1_FIXTURE = {
    state: {
      records: [
        {
          date: "2025-05-01",
          entries: [
            {
              skill: "pdf",
              model: "claude-sonnet",
              requests: 3,
              inputTokens: 1200,
              outputTokens: 300,
              cacheReadTokens: 800,
              cacheCreationTokens: 40,
            },
            {
              skill: null,
              model: "gpt-4o",
              requests: 1,
              inputTokens: 10,
              outputTokens: 20,
              cacheReadTokens: 0,
              cacheCreationTokens: 0,
            },
          ],
        },
      ],
    },
    version: 1,
  };

  it("migrates a version 1 record to version 2 with empty conversation totals", async () => {
    window.localStorage.setItem(USAGE_STATS_STORAGE_KEY, JSON.stringify(V1_FIXTURE));
    await reload();
    expect(store().records).toEqual(V1_FIXTURE.state.records);
    expect(store().conversationTotals).toEqual({});
    expect(stored()).toEqual({ state: { ...V1_FIXTURE.state, conversationTotals: {} }, version: 2 });
    // And the store goes on counting on top of it.
    vi.setSystemTime(new Date("2025-05-01T18:00:00Z"));
    store().recordTurn(turn({ skill: "pdf", inputTokens: 1, outputTokens: 1 }));
    expect(store().getRecord("2025-05-01")!.entries[0]!.requests).toBe(4);
    expect(store().getConversationUsage("c1")).toEqual(totals(1, 1, 1));
  });

  it("a failing migration step leaves the record as it was", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    // A value that cannot be copied makes the step fail.
    const record = { records: [], extra: () => 1 };
    expect(migrateUsageStats(record, 1)).toBe(record);
    expect(error).toHaveBeenCalledOnce();
  });

  const good = { date: "2025-06-01", entries: [entry(null, "m", totals(1, 2, 3))] };
  it.each([
    { name: "text that is not JSON", text: "{not json", records: [], conversations: {} },
    { name: "a record without state", text: JSON.stringify({ version: 2 }), records: [], conversations: {} },
    { name: "state that is a number", text: JSON.stringify({ state: 5, version: 2 }), records: [], conversations: {} },
    { name: "state null of version 1", text: JSON.stringify({ state: null, version: 1 }), records: [], conversations: {} },
    { name: "a JSON array", text: "[1,2,3]", records: [], conversations: {} },
    {
      name: "days that are not a list",
      text: JSON.stringify({ state: { records: "x", conversationTotals: { c: totals(1, 1, 1) } }, version: 2 }),
      records: [],
      conversations: { c: totals(1, 1, 1) },
    },
    {
      name: "unusable days and entries among good ones",
      text: JSON.stringify({
        state: {
          records: [
            good,
            null,
            { date: "yesterday", entries: [] },
            { date: "2025-06-02", entries: "none" },
            { date: "2025-06-03", entries: [{ skill: 1, model: "m", requests: "2", inputTokens: 5 }, { model: 9 }] },
          ],
          conversationTotals: [],
        },
        version: 2,
      }),
      records: [good, { date: "2025-06-03", entries: [entry(null, "m", totals(0, 5, 0))] }],
      conversations: {},
    },
    {
      name: "conversation totals of the wrong shape",
      text: JSON.stringify({ state: { records: [good], conversationTotals: { a: 5, b: totals(2, 2, 2) } }, version: 2 }),
      records: [good],
      conversations: { b: totals(2, 2, 2) },
    },
  ])("a corrupt stored record never breaks the store: $name", async ({ text, records, conversations }) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    window.localStorage.setItem(USAGE_STATS_STORAGE_KEY, text);
    await expect(reload()).resolves.toBeUndefined();
    expect(store().records).toEqual(records);
    expect(store().conversationTotals).toEqual(conversations);
    store().recordTurn(turn({ sessionId: "new", inputTokens: 1, outputTokens: 1 }));
    expect(store().getConversationUsage("new")).toEqual(totals(1, 1, 1));
    expect(store().getRecord("2025-06-15")?.entries).toHaveLength(1);
  });

  it("a storage that refuses writes loses nothing in memory", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(window.localStorage, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    store().recordTurn(turn({ inputTokens: 1, outputTokens: 1 }));
    expect(store().getConversationUsage("c1")).toEqual(totals(1, 1, 1));
    expect(warn).toHaveBeenCalled();
  });
});
