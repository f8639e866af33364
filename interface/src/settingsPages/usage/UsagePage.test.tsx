import { act } from "react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { setLocaleSetting } from "../../i18n";
import { cleanupRendered, click, renderForTest } from "../../testRender";
import { useUsageStatsStore, type UsageEntry, type UsageRecord } from "../../usage/usageStatsStore";
import { UsagePage } from "./UsagePage";

// The page runs eight hours east of UTC, just after local midnight: today's
// record is keyed with the local date while UTC is still on the day before.
let savedZone: string | undefined;
beforeAll(() => {
  savedZone = process.env.TZ;
  process.env.TZ = "Asia/Shanghai";
});
afterAll(() => {
  if (savedZone === undefined) delete process.env.TZ;
  else process.env.TZ = savedZone;
});

function entry(model: string, skill: string | null, requests: number, inputTokens: number, outputTokens: number, cacheReadTokens = 0): UsageEntry {
  return { skill, model, requests, inputTokens, outputTokens, cacheReadTokens, cacheCreationTokens: 0 };
}

// Day totals (input + output): 1700 today, 2300 the busiest past day.
const RECORDS: UsageRecord[] = [
  { date: "2024-12-01", entries: [entry("claude", null, 1, 1400, 0)] },
  { date: "2025-01-10", entries: [entry("claude", null, 1, 1000, 0)] },
  { date: "2025-02-20", entries: [entry("claude", "pdf", 1, 400, 100)] },
  { date: "2025-03-04", entries: [entry("claude", null, 1, 10, 0)] },
  { date: "2025-03-05", entries: [entry("gpt", "xlsx", 2, 2200, 100)] },
  { date: "2025-03-11", entries: [entry("claude", "pdf", 3, 1200, 300, 800), entry("gpt", null, 1, 200, 0)] },
];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(new Date(2025, 2, 11, 0, 30));
  window.localStorage.clear();
  setLocaleSetting("en-US");
});

afterEach(() => {
  cleanupRendered();
  vi.useRealTimers();
});

function show(records: UsageRecord[]): HTMLElement {
  act(() => useUsageStatsStore.setState({ records, conversationTotals: {} }));
  return renderForTest(<UsagePage />).container;
}

const cards = (page: HTMLElement) =>
  [...page.querySelectorAll("[data-card]")].map((card) => [
    card.querySelector("[data-slot=card-value]")!.textContent,
    card.querySelector("[data-slot=card-note]")?.textContent ?? null,
  ]);

const list = (page: HTMLElement, slot: string) => {
  const section = page.querySelector(`[data-slot=${slot}]`)!;
  const empty = section.querySelector("[data-slot=top-list-empty]");
  if (empty) return empty.textContent;
  return [...section.querySelectorAll("li")].map((row) => [
    row.getAttribute("data-name"),
    row.querySelector("[data-slot=share-tokens]")!.textContent,
    (row.querySelector("[data-slot=share-bar]") as HTMLElement).style.width,
  ]);
};

/** The levels of the heat map's cells that are above 0, by date. */
const levels = (page: HTMLElement) =>
  Object.fromEntries(
    [...page.querySelectorAll("[data-slot=heatmap] [data-level]")]
      .filter((cell) => cell.getAttribute("data-level") !== "0")
      .map((cell) => [cell.getAttribute("data-date"), Number(cell.getAttribute("data-level"))]),
  );

const hover = (element: Element) =>
  act(() => {
    element.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
  });
const tooltip = (page: HTMLElement, chart: string) => page.querySelector(`[data-slot=${chart}-tooltip]`);

describe("the usage page", () => {
  it("shows the records: heat map levels, daily bars and the top lists of all time", () => {
    const page = show(RECORDS);
    expect(levels(page)).toEqual({
      "2024-12-01": 3, // 1400 / 2300
      "2025-01-10": 2, // 1000 / 2300
      "2025-02-20": 1, // 500 / 2300
      "2025-03-04": 1,
      "2025-03-05": 4,
      "2025-03-11": 3, // today, 1700 / 2300
    });
    expect(page.querySelectorAll("[data-slot=heatmap] > *")).toHaveLength(364);
    expect(page.querySelectorAll("[data-slot=heatmap] [data-future]")).toHaveLength(5);

    const bars = [...page.querySelectorAll("[data-slot=daily-chart] [data-height]")];
    expect(bars).toHaveLength(30);
    expect(Object.fromEntries(bars.filter((b) => b.getAttribute("data-height") !== "1").map((b) => [b.getAttribute("data-date"), b.getAttribute("data-height")]))).toEqual({
      "2025-02-20": "22",
      "2025-03-04": "6",
      "2025-03-05": "100",
      "2025-03-11": "74",
    });
    expect(page.querySelector("[data-slot=daily-chart-ends]")!.textContent).toBe("02/1003/11");

    expect(list(page, "by-model")).toEqual([
      ["claude", "4.4k", "100%"],
      ["gpt", "2.5k", "57%"],
    ]);
    expect(list(page, "by-skill")).toEqual([
      ["xlsx", "2.3k", "100%"],
      ["pdf", "2.0k", "87%"],
    ]);
    expect(cards(page)).toEqual([
      ["10", null],
      ["6.4k", "cache 800"],
      ["500", null],
      ["11%", "6.9k total"],
    ]);
  });

  it.each([
    {
      period: "today",
      cards: [["4", null], ["1.4k", "cache 800"], ["300", null], ["36%", "1.7k total"]],
      models: [["claude", "1.5k", "100%"], ["gpt", "200", "13%"]],
      skills: [["pdf", "1.5k", "100%"]],
    },
    {
      period: "week",
      cards: [["6", null], ["3.6k", "cache 800"], ["400", null], ["18%", "4.0k total"]],
      models: [["gpt", "2.5k", "100%"], ["claude", "1.5k", "60%"]],
      skills: [["xlsx", "2.3k", "100%"], ["pdf", "1.5k", "65%"]],
    },
    {
      period: "month",
      cards: [["7", null], ["3.6k", "cache 800"], ["400", null], ["18%", "4.0k total"]],
      models: [["gpt", "2.5k", "100%"], ["claude", "1.5k", "60%"]],
      skills: [["xlsx", "2.3k", "100%"], ["pdf", "1.5k", "65%"]],
    },
  ])("choosing $period changes the cards and lists, not the heat map or the chart", ({ period, cards: expected, models, skills }) => {
    const page = show(RECORDS);
    const heatMap = levels(page);
    const chart = page.querySelector("[data-slot=daily-chart]")!.innerHTML;
    click(page.querySelector(`[data-period=${period}]`));
    expect(page.querySelector(`[data-period=${period}]`)!.getAttribute("aria-pressed")).toBe("true");
    expect(page.querySelector("[data-period=all]")!.getAttribute("aria-pressed")).toBe("false");
    expect(cards(page)).toEqual(expected);
    expect(list(page, "by-model")).toEqual(models);
    expect(list(page, "by-skill")).toEqual(skills);
    expect(levels(page)).toEqual(heatMap);
    expect(page.querySelector("[data-slot=daily-chart]")!.innerHTML).toBe(chart);
  });

  it("with no records: zero cards, no levels, 'no data' tooltips and empty lists", () => {
    const page = show([]);
    expect(cards(page)).toEqual([
      ["0", null],
      ["0", null],
      ["0", null],
      ["—", null],
    ]);
    expect(levels(page)).toEqual({});
    expect(list(page, "by-model")).toBe("—");
    expect(list(page, "by-skill")).toBe("—");
    hover(page.querySelector("[data-slot=heatmap] [data-date='2024-03-18']")!);
    expect(tooltip(page, "heatmap")!.textContent).toBe("2024.03.18: no data");
  });

  it("a day's tooltip tells its tokens; days after today have none", () => {
    const page = show(RECORDS);
    hover(page.querySelector("[data-slot=heatmap] [data-date='2025-03-12']")!);
    expect(tooltip(page, "heatmap")).toBeNull();
    hover(page.querySelector("[data-slot=heatmap] [data-date='2025-03-05']")!);
    expect(tooltip(page, "heatmap")!.textContent).toBe("2025.03.05: 2.3k tokens used");
    act(() => {
      page.querySelector("[data-slot=heatmap] [data-date='2025-03-05']")!.dispatchEvent(new MouseEvent("mouseout", { bubbles: true }));
    });
    expect(tooltip(page, "heatmap")).toBeNull();
    hover(page.querySelector("[data-slot=daily-chart] [data-date='2025-03-11']")!);
    expect(tooltip(page, "daily-chart")!.textContent).toBe("2025.03.11: 1.7k tokens used");
  });

  it("writes every text in the chosen language", () => {
    setLocaleSetting("zh-CN");
    const page = show(RECORDS);
    expect(cards(page)[1]).toEqual(["6.4k", "缓存 800"]);
    expect(cards(page)[3]).toEqual(["11%", "共 6.9k"]);
    expect([...page.querySelectorAll("[data-period]")].map((b) => b.textContent)).toEqual(["全部", "本月", "本周", "今日"]);
    expect(page.textContent).toContain("活跃热图（近 1 年）");
    hover(page.querySelector("[data-slot=heatmap] [data-date='2025-03-11']")!);
    expect(tooltip(page, "heatmap")!.textContent).toBe("2025.03.11 消耗了 1.7k token");
  });
});
