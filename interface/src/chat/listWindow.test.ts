import { describe, expect, it } from "vitest";
import { estimateItemHeight, itemAt, itemOffsets, listWindow } from "./listWindow";

describe("itemOffsets", () => {
  it("stacks measured heights and counts the others with the estimate", () => {
    expect(itemOffsets([10, undefined, 30, undefined], 5)).toEqual([0, 10, 15, 45, 50]);
    expect(itemOffsets([], 5)).toEqual([0]);
  });
});

describe("estimateItemHeight", () => {
  it.each([
    [[100, 200], 150],
    [[], 160],
  ])("of %j is %d", (heights, expected) => {
    expect(estimateItemHeight(heights)).toBe(expected);
  });
});

describe("itemAt", () => {
  const offsets = [0, 10, 30, 60];
  it.each([
    [0, 0],
    [9.5, 0],
    [10, 1],
    [29, 1],
    [30, 2],
    [59, 2],
    [60, 2],
    [1000, 2],
    [-5, 0],
  ])("position %d lies in item %d", (y, item) => {
    expect(itemAt(offsets, y)).toBe(item);
  });
  it("is 0 for an empty list", () => {
    expect(itemAt([0], 10)).toBe(0);
  });
});

describe("listWindow", () => {
  // 100 items of 100 px: 10,000 px in all.
  const offsets = itemOffsets(new Array<number>(100).fill(100), 0);
  const at = (scrollTop: number, viewport: number, overscan = 0) =>
    listWindow(offsets, { scrollTop, viewport, overscan, fallbackCount: 5 });

  it.each([
    ["the top", 0, 500, 0, { start: 0, end: 5, before: 0, after: 9500 }],
    ["the middle, between items", 2050, 500, 0, { start: 20, end: 26, before: 2000, after: 7400 }],
    ["the middle with overscan", 2000, 500, 300, { start: 17, end: 28, before: 1700, after: 7200 }],
    ["the end", 9500, 500, 0, { start: 95, end: 100, before: 9500, after: 0 }],
    ["the end with overscan", 9500, 500, 300, { start: 92, end: 100, before: 9200, after: 0 }],
    ["past the end (the heights shrank)", 20000, 500, 0, { start: 99, end: 100, before: 9900, after: 0 }],
    ["no layout: the last items", 0, 0, 300, { start: 95, end: 100, before: 9500, after: 0 }],
  ])("at %s", (_name, scrollTop, viewport, overscan, expected) => {
    expect(at(scrollTop, viewport, overscan)).toEqual(expected);
  });

  it("renders everything of a list shorter than the viewport", () => {
    expect(listWindow(itemOffsets([40, 60], 0), { scrollTop: 0, viewport: 800, overscan: 0, fallbackCount: 5 })).toEqual({
      start: 0,
      end: 2,
      before: 0,
      after: 0,
    });
  });

  it("renders nothing of an empty list", () => {
    expect(listWindow([0], { scrollTop: 0, viewport: 800, overscan: 100, fallbackCount: 5 })).toEqual({
      start: 0,
      end: 0,
      before: 0,
      after: 0,
    });
  });

  it("keeps the spacers and the rendered items as tall as the whole list", () => {
    const uneven = itemOffsets([30, undefined, 250, 12, undefined, 90, 400, 5], 77);
    const total = uneven.at(-1)!;
    for (const scrollTop of [0, 31, 200, 333, 700, 900]) {
      const w = listWindow(uneven, { scrollTop, viewport: 120, overscan: 40, fallbackCount: 3 });
      expect(w.before + (uneven[w.end]! - uneven[w.start]!) + w.after).toBe(total);
      // The viewport lies within the rendered stretch.
      expect(uneven[w.start]!).toBeLessThanOrEqual(Math.max(0, scrollTop - 40));
      expect(uneven[w.end]!).toBeGreaterThanOrEqual(Math.min(total, scrollTop + 120 + 40));
    }
  });
});
