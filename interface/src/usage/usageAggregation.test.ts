import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  aggregateUsage,
  cacheHitRate,
  dailyBars,
  formatTokenCount,
  heatMapCells,
  periodRange,
  shareBarWidth,
  type UsagePeriod,
} from "./usageAggregation";
import { usageDayKey, type UsageEntry, type UsageRecord } from "./usageStatsStore";

// Every case runs in a zone east and a zone west of UTC: a day key taken
// from the UTC time instead of the local calendar fails in at least one.
const ZONES = [
  { zone: "Asia/Shanghai", januaryOffset: -480 },
  { zone: "America/Los_Angeles", januaryOffset: 480 },
] as const;

type Zone = (typeof ZONES)[number]["zone"];

/** A local moment; built inside a test, once the zone is set. */
const local = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min);
type Clock = Parameters<typeof local>;

function entry(model: string, skill: string | null, inputTokens: number, outputTokens = 0, more: Partial<UsageEntry> = {}): UsageEntry {
  return { skill, model, requests: 1, inputTokens, outputTokens, cacheReadTokens: 0, cacheCreationTokens: 0, ...more };
}
const day = (date: string, ...entries: UsageEntry[]): UsageRecord => ({ date, entries });

/** The weekday of a day key, 0 Sunday to 6 Saturday, whatever the zone. */
const weekdayOf = (key: string) => new Date(`${key}T00:00:00Z`).getUTCDay();
const nextKey = (key: string) => new Date(Date.parse(`${key}T00:00:00Z`) + 86_400_000).toISOString().slice(0, 10);

describe.each(ZONES)("in $zone", ({ zone, januaryOffset }) => {
  let saved: string | undefined;
  beforeAll(() => {
    saved = process.env.TZ;
    process.env.TZ = zone;
  });
  afterAll(() => {
    if (saved === undefined) delete process.env.TZ;
    else process.env.TZ = saved;
  });

  it("the zone applies", () => {
    expect(new Date(Date.UTC(2025, 0, 15)).getTimezoneOffset()).toBe(januaryOffset);
  });

  describe("day keys of a fixed moment follow the local calendar", () => {
    // [moment, start of today / week / month in each zone]
    const cases: Array<{ at: string; keys: Record<Zone, { today: string; week: string; month: string }> }> = [
      {
        at: "2025-03-10T16:30:00Z",
        keys: {
          "Asia/Shanghai": { today: "2025-03-11", week: "2025-03-05", month: "2025-03-01" },
          "America/Los_Angeles": { today: "2025-03-10", week: "2025-03-04", month: "2025-03-01" },
        },
      },
      {
        at: "2025-03-11T05:30:00Z",
        keys: {
          "Asia/Shanghai": { today: "2025-03-11", week: "2025-03-05", month: "2025-03-01" },
          "America/Los_Angeles": { today: "2025-03-10", week: "2025-03-04", month: "2025-03-01" },
        },
      },
      {
        at: "2024-12-31T17:00:00Z",
        keys: {
          "Asia/Shanghai": { today: "2025-01-01", week: "2024-12-26", month: "2025-01-01" },
          "America/Los_Angeles": { today: "2024-12-31", week: "2024-12-25", month: "2024-12-01" },
        },
      },
    ];
    it.each(cases)("at $at", ({ at, keys }) => {
      const now = new Date(at);
      const { today, week, month } = keys[zone];
      expect(usageDayKey(now)).toBe(today);
      expect(periodRange("today", now)).toEqual({ start: today, end: today });
      expect(periodRange("week", now)).toEqual({ start: week, end: today });
      expect(periodRange("month", now)).toEqual({ start: month, end: today });
      expect(periodRange("all", now)).toEqual({ start: null, end: today });
    });
  });

  describe("period ranges of a local clock", () => {
    const cases: Array<{ name: string; clock: Clock; period: UsagePeriod; start: string | null; end: string }> = [
      { name: "today just after local midnight", clock: [2025, 3, 11, 0, 30], period: "today", start: "2025-03-11", end: "2025-03-11" },
      { name: "today late in the evening", clock: [2025, 3, 11, 23, 30], period: "today", start: "2025-03-11", end: "2025-03-11" },
      { name: "the week is the last 7 day keys", clock: [2025, 3, 11, 0, 30], period: "week", start: "2025-03-05", end: "2025-03-11" },
      { name: "a week across a month's end", clock: [2025, 3, 1, 23, 30], period: "week", start: "2025-02-23", end: "2025-03-01" },
      { name: "a week across a leap day", clock: [2024, 3, 3, 10, 0], period: "week", start: "2024-02-26", end: "2024-03-03" },
      { name: "a week across the spring clock change", clock: [2025, 3, 9, 23, 30], period: "week", start: "2025-03-03", end: "2025-03-09" },
      { name: "a week across the autumn clock change", clock: [2025, 11, 2, 23, 30], period: "week", start: "2025-10-27", end: "2025-11-02" },
      { name: "the month on its first day", clock: [2025, 3, 1, 0, 5], period: "month", start: "2025-03-01", end: "2025-03-01" },
      { name: "the month on its last evening", clock: [2025, 3, 31, 23, 55], period: "month", start: "2025-03-01", end: "2025-03-31" },
      { name: "all time has no start", clock: [2025, 3, 11, 0, 30], period: "all", start: null, end: "2025-03-11" },
    ];
    it.each(cases)("$name", ({ clock, period, start, end }) => {
      expect(periodRange(period, local(...clock))).toEqual({ start, end });
    });
  });

  describe("sums of a period", () => {
    // One day each; the input counts tell which days were summed.
    const records = [
      day("2025-03-12", entry("m", null, 1_000_000)), // after today
      day("2025-03-11", entry("m", null, 1, 5, { cacheReadTokens: 7, cacheCreationTokens: 3 })),
      day("2025-03-05", entry("m", null, 10)),
      day("2025-03-04", entry("m", null, 100)),
      day("2025-03-01", entry("m", null, 1_000)),
      day("2025-02-28", entry("m", null, 10_000)),
    ];
    it.each([
      { period: "today" as const, input: 1, requests: 1 },
      { period: "week" as const, input: 11, requests: 2 },
      { period: "month" as const, input: 1_111, requests: 4 },
      { period: "all" as const, input: 11_111, requests: 5 },
    ])("$period at 00:30 local time", ({ period, input, requests }) => {
      const { sums } = aggregateUsage(records, periodRange(period, local(2025, 3, 11, 0, 30)));
      expect(sums).toEqual({ requests, inputTokens: input, outputTokens: 5, cacheReadTokens: 7, cacheCreationTokens: 3 });
    });
  });

  describe("the heat map", () => {
    it("with no records: 52 weeks from a Monday to this week's Sunday, every past day at level 0", () => {
      // Tuesday 11 March 2025, just after local midnight.
      const cells = heatMapCells([], local(2025, 3, 11, 0, 30));
      expect(cells).toHaveLength(364);
      expect(cells[0]!.date).toBe("2024-03-18");
      expect(weekdayOf(cells[0]!.date)).toBe(1);
      expect(cells.at(-1)!.date).toBe("2025-03-16");
      for (let i = 1; i < cells.length; i++) expect(cells[i]!.date).toBe(nextKey(cells[i - 1]!.date));
      const today = cells.findIndex((c) => c.date === "2025-03-11");
      expect(today).toBe(51 * 7 + 1);
      expect(cells.map((c) => c.future)).toEqual(cells.map((_, i) => i > today));
      expect(new Set(cells.map((c) => c.level))).toEqual(new Set([0]));
    });

    it.each([
      { name: "on a Monday", clock: [2025, 3, 10, 0, 10] as Clock, first: "2024-03-18", today: 357 },
      { name: "on a Sunday evening", clock: [2025, 3, 16, 23, 50] as Clock, first: "2024-03-18", today: 363 },
      { name: "on the first day of a year", clock: [2025, 1, 1, 0, 30] as Clock, first: "2024-01-08", today: 359 },
    ])("today's place $name", ({ clock, first, today }) => {
      const cells = heatMapCells([], local(...clock));
      expect(cells[0]!.date).toBe(first);
      expect(cells[today]!.date).toBe(usageDayKey(local(...clock)));
      expect(cells.filter((c) => c.future)).toHaveLength(363 - today);
    });

    it("usage only today gets level 1 and every other day 0", () => {
      const cells = heatMapCells([day("2025-03-11", entry("m", null, 40, 2))], local(2025, 3, 11, 0, 30));
      const levels = Object.fromEntries(cells.filter((c) => c.level > 0).map((c) => [c.date, c.level]));
      expect(levels).toEqual({ "2025-03-11": 1 });
      expect(cells.find((c) => c.date === "2025-03-11")!.tokens).toBe(42);
    });

    it("levels are quarters of the busiest past day; today and the days outside the map don't set it", () => {
      const records = [
        day("2023-01-02", entry("m", null, 1_000_000)), // before the map
        day("2025-01-06", entry("m", null, 60, 40, { cacheReadTokens: 5_000 })), // the reference: 100
        day("2025-01-07", entry("m", null, 25)),
        day("2025-01-08", entry("m", null, 20, 6)),
        day("2025-01-09", entry("m", null, 50)),
        day("2025-01-10", entry("m", null, 51)),
        day("2025-01-11", entry("m", null, 75)),
        day("2025-01-12", entry("m", null, 76)),
        day("2025-01-13", entry("m", null, 1), entry("n", "pdf", 0, 0, { cacheReadTokens: 900 })),
        day("2025-03-11", entry("m", null, 1_000)), // today
      ];
      const cells = heatMapCells(records, local(2025, 3, 11, 0, 30));
      const levels = Object.fromEntries(cells.filter((c) => c.level > 0).map((c) => [c.date, c.level]));
      expect(levels).toEqual({
        "2025-01-06": 4,
        "2025-01-07": 1,
        "2025-01-08": 2,
        "2025-01-09": 2,
        "2025-01-10": 3,
        "2025-01-11": 3,
        "2025-01-12": 4,
        "2025-01-13": 1,
        "2025-03-11": 4,
      });
    });
  });

  describe("the daily chart", () => {
    it("30 bars from 29 days ago through today, heights against the highest day", () => {
      const records = [
        day("2025-02-09", entry("m", null, 9_999)), // 30 days ago: outside
        day("2025-02-10", entry("m", null, 50)),
        day("2025-02-20", entry("m", null, 494)),
        day("2025-03-05", entry("m", null, 700, 300)),
        day("2025-03-11", entry("m", null, 0, 996)),
      ];
      const bars = dailyBars(records, local(2025, 3, 11, 0, 30));
      expect(bars).toHaveLength(30);
      expect(bars[0]!.date).toBe("2025-02-10");
      expect(bars.at(-1)!.date).toBe("2025-03-11");
      for (let i = 1; i < bars.length; i++) expect(bars[i]!.date).toBe(nextKey(bars[i - 1]!.date));
      const heights = Object.fromEntries(bars.filter((b) => b.height !== 1).map((b) => [b.date, b.height]));
      expect(heights).toEqual({ "2025-02-10": 6, "2025-02-20": 49, "2025-03-05": 100, "2025-03-11": 100 });
    });

    it("without records every bar is 1 % high", () => {
      expect(new Set(dailyBars([], local(2025, 3, 11, 23, 30)).map((b) => b.height))).toEqual(new Set([1]));
    });
  });
});

describe("top lists", () => {
  const range = { start: null, end: "2025-03-11" };

  it("per model and per skill with a name only, tokens = input + output, most first", () => {
    const records = [
      day(
        "2025-03-10",
        entry("a", "pdf", 10, 5, { requests: 2, cacheReadTokens: 1_000 }),
        entry("b", null, 100, 0),
        entry("a", "", 1, 1),
      ),
      day("2025-03-11", entry("b", "xlsx", 20, 0, { requests: 3 }), entry("c", "pdf", 2, 2)),
    ];
    const { byModel, bySkill } = aggregateUsage(records, range);
    expect(byModel).toEqual([
      { name: "b", requests: 4, tokens: 120 },
      { name: "a", requests: 3, tokens: 17 },
      { name: "c", requests: 1, tokens: 4 },
    ]);
    expect(bySkill).toEqual([
      { name: "xlsx", requests: 3, tokens: 20 },
      { name: "pdf", requests: 3, tokens: 19 },
    ]);
  });

  it("with no records the sums are 0 and the lists empty", () => {
    expect(aggregateUsage([], range)).toEqual({
      sums: { requests: 0, inputTokens: 0, outputTokens: 0, cacheReadTokens: 0, cacheCreationTokens: 0 },
      byModel: [],
      bySkill: [],
    });
  });

  it.each([
    { tokens: 100, first: 100, width: 100 },
    { tokens: 50, first: 100, width: 50 },
    { tokens: 2, first: 3, width: 67 },
    { tokens: 1, first: 1_000, width: 2 },
    { tokens: 0, first: 0, width: 0 },
  ])("a row of $tokens tokens under a first of $first is $width % wide", ({ tokens, first, width }) => {
    expect(shareBarWidth(tokens, first)).toBe(width);
  });
});

describe("writing numbers", () => {
  it.each([
    { n: 0, text: "0" },
    { n: 999, text: "999" },
    { n: 1_000, text: "1.0k" },
    { n: 1_500, text: "1.5k" },
    { n: 999_000, text: "999.0k" },
    { n: 1_000_000, text: "1.0M" },
    { n: 2_340_000, text: "2.3M" },
  ])("$n tokens as $text", ({ n, text }) => {
    expect(formatTokenCount(n)).toBe(text);
  });

  const sums = (inputTokens: number, cacheReadTokens: number, cacheCreationTokens: number) => ({
    requests: 1,
    inputTokens,
    outputTokens: 50,
    cacheReadTokens,
    cacheCreationTokens,
  });
  it.each([
    { name: "no input at all", sums: sums(0, 0, 0), rate: null },
    { name: "reads of all input", sums: sums(100, 300, 100), rate: 60 },
    { name: "a third, rounded", sums: sums(200, 100, 0), rate: 33 },
    { name: "only cache reads", sums: sums(0, 10, 0), rate: 100 },
  ])("cache hit rate with $name", ({ sums, rate }) => {
    expect(cacheHitRate(sums)).toBe(rate);
  });
});
