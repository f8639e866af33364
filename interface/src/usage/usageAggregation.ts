// What the usage page shows, computed from the stored day records: the
// period ranges, the sums and top lists of a period, the day totals, the
// activity heat map of the last year and the chart of the last 30 days.
// Pure functions; each one that depends on the date takes the moment "now"
// and works in the user's local calendar through usageDayKey, the key the
// store records under.
import { usageDayKey, type UsageRecord } from "./usageStatsStore";

export type UsagePeriod = "all" | "month" | "week" | "today";

export const USAGE_PERIODS: readonly UsagePeriod[] = ["all", "month", "week", "today"];

/** Day keys, both included; no start means from the first record on. */
export interface DayRange {
  start: string | null;
  end: string;
}

export interface UsageSums {
  requests: number;
  inputTokens: number;
  outputTokens: number;
  cacheReadTokens: number;
  cacheCreationTokens: number;
}

/** One row of a top list: tokens are input + output. */
export interface UsageShare {
  name: string;
  requests: number;
  tokens: number;
}

export interface PeriodUsage {
  sums: UsageSums;
  /** Most tokens first. */
  byModel: UsageShare[];
  /** Entries with a skill only; most tokens first. */
  bySkill: UsageShare[];
}

export type HeatLevel = 0 | 1 | 2 | 3 | 4;

export interface HeatCell {
  date: string;
  tokens: number;
  level: HeatLevel;
  /** A day after today: drawn invisible, without a tooltip. */
  future: boolean;
}

export interface DailyBar {
  date: string;
  tokens: number;
  /** Whole percent of the chart's height. */
  height: number;
}

export const HEATMAP_WEEKS = 52;
export const HEATMAP_DAYS = HEATMAP_WEEKS * 7;
export const DAILY_CHART_DAYS = 30;
/** Rows shown in each top list. */
export const TOP_LIST_ROWS = 10;

// ------------------------------------------------------------------ days

/** The key of the local day k calendar days before the day of `now` (k may be negative). */
export function dayKeyDaysAgo(now: Date, k: number): string {
  // Noon stays on its calendar day across daylight-saving changes.
  return usageDayKey(new Date(now.getFullYear(), now.getMonth(), now.getDate() - k, 12));
}

export function periodRange(period: UsagePeriod, now: Date): DayRange {
  const end = usageDayKey(now);
  switch (period) {
    case "today":
      return { start: end, end };
    case "week":
      return { start: dayKeyDaysAgo(now, 6), end };
    case "month":
      return { start: `${end.slice(0, 7)}-01`, end };
    case "all":
      return { start: null, end };
  }
}

const inRange = (date: string, range: DayRange) => (range.start === null || date >= range.start) && date <= range.end;

// ------------------------------------------------------------------ sums

const zeroSums = (): UsageSums => ({
  requests: 0,
  inputTokens: 0,
  outputTokens: 0,
  cacheReadTokens: 0,
  cacheCreationTokens: 0,
});

/** Adds to the row of `name`, creating it in order of first appearance. */
function addShare(rows: Map<string, UsageShare>, name: string, requests: number, tokens: number): void {
  const row = rows.get(name) ?? { name, requests: 0, tokens: 0 };
  row.requests += requests;
  row.tokens += tokens;
  rows.set(name, row);
}

/** Most tokens first; rows of equal tokens keep their order of first appearance. */
const ranked = (rows: Map<string, UsageShare>) => [...rows.values()].sort((a, b) => b.tokens - a.tokens);

/** The sums and the per-model and per-skill lists of the records whose day lies in the range. */
export function aggregateUsage(records: readonly UsageRecord[], range: DayRange): PeriodUsage {
  const sums = zeroSums();
  const models = new Map<string, UsageShare>();
  const skills = new Map<string, UsageShare>();
  for (const record of records) {
    if (!inRange(record.date, range)) continue;
    for (const entry of record.entries) {
      sums.requests += entry.requests;
      sums.inputTokens += entry.inputTokens;
      sums.outputTokens += entry.outputTokens;
      sums.cacheReadTokens += entry.cacheReadTokens;
      sums.cacheCreationTokens += entry.cacheCreationTokens;
      const tokens = entry.inputTokens + entry.outputTokens;
      addShare(models, entry.model, entry.requests, tokens);
      if (entry.skill) addShare(skills, entry.skill, entry.requests, tokens);
    }
  }
  return { sums, byModel: ranked(models), bySkill: ranked(skills) };
}

/** Cache reads as a whole percentage of all input; null when there was no input at all. */
export function cacheHitRate(sums: UsageSums): number | null {
  const divisor = sums.inputTokens + sums.cacheReadTokens + sums.cacheCreationTokens;
  return divisor === 0 ? null : Math.round((sums.cacheReadTokens / divisor) * 100);
}

/** A row's bar width in percent of the list's first (largest) row. */
export function shareBarWidth(tokens: number, firstTokens: number): number {
  return firstTokens === 0 ? 0 : Math.max(2, Math.round((tokens / firstTokens) * 100));
}

/** Input + output tokens of every day that has any; days with 0 are absent. */
export function dayTotals(records: readonly UsageRecord[]): Map<string, number> {
  const totals = new Map<string, number>();
  for (const record of records) {
    const tokens = record.entries.reduce((sum, e) => sum + e.inputTokens + e.outputTokens, 0);
    if (tokens > 0) totals.set(record.date, (totals.get(record.date) ?? 0) + tokens);
  }
  return totals;
}

// ------------------------------------------------------------- heat map

/**
 * The 364 days of the heat map, column by column (a week each, Monday
 * first): from the Monday 51 weeks before this week's Monday to this
 * week's Sunday, always over all records.
 */
export function heatMapCells(records: readonly UsageRecord[], now: Date): HeatCell[] {
  const totals = dayTotals(records);
  const today = usageDayKey(now);
  const sinceMonday = (now.getDay() + 6) % 7;
  const first = sinceMonday + (HEATMAP_WEEKS - 1) * 7;
  const days = Array.from({ length: HEATMAP_DAYS }, (_, i) => {
    const date = dayKeyDaysAgo(now, first - i);
    return { date, tokens: totals.get(date) ?? 0 };
  });
  // The reference is the busiest past day; with none, today alone shows as the first level.
  let reference = Math.max(0, ...days.filter((d) => d.date < today).map((d) => d.tokens));
  if (reference === 0) reference = Math.max(1, 4 * Math.max(0, ...days.filter((d) => d.date <= today).map((d) => d.tokens)));
  return days.map(({ date, tokens }) => {
    const future = date > today;
    return { date, tokens, future, level: future ? 0 : heatLevel(tokens, reference) };
  });
}

export function heatLevel(tokens: number, reference: number): HeatLevel {
  if (tokens <= 0 || reference <= 0) return 0;
  const ratio = tokens / reference;
  if (ratio <= 0.25) return 1;
  if (ratio <= 0.5) return 2;
  if (ratio <= 0.75) return 3;
  return 4;
}

// ---------------------------------------------------------- daily chart

/** 30 bars, 29 days ago through today, always over all records. */
export function dailyBars(records: readonly UsageRecord[], now: Date): DailyBar[] {
  const totals = dayTotals(records);
  const days = Array.from({ length: DAILY_CHART_DAYS }, (_, i) => {
    const date = dayKeyDaysAgo(now, DAILY_CHART_DAYS - 1 - i);
    return { date, tokens: totals.get(date) ?? 0 };
  });
  const highest = Math.max(1, ...days.map((d) => d.tokens));
  return days.map(({ date, tokens }) => ({
    date,
    tokens,
    height: Math.max(tokens > 0 ? 6 : 1, Math.round((tokens / highest) * 100)),
  }));
}

// ------------------------------------------------------------- writing

/** A token count in short form: 2.3M, 1.5k, 999. */
export function formatTokenCount(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1_000) return `${(n / 1_000).toFixed(1)}k`;
  return String(n);
}

/** "2025.03.11" for the tooltips. */
export const tooltipDate = (key: string) => key.replaceAll("-", ".");

/** "03/11" under the daily chart. */
export const chartDate = (key: string) => `${key.slice(5, 7)}/${key.slice(8, 10)}`;

/** Least distance of a tooltip's centre from either end of its chart, in px. */
export const TOOLTIP_EDGE_MARGIN = 110;

/**
 * The CSS `left` of a tooltip's centre above the item at `fraction` (0 to 1)
 * of the chart's width, kept TOOLTIP_EDGE_MARGIN inside both ends.
 */
export function tooltipLeft(fraction: number): string {
  const percent = Math.round(fraction * 10_000) / 100;
  return `clamp(${TOOLTIP_EDGE_MARGIN}px, ${percent}%, calc(100% - ${TOOLTIP_EDGE_MARGIN}px))`;
}
