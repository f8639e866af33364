// The usage page in a real browser (Debian's Chromium on `tarnix --serve`),
// where its layout can be measured: the heat map opens on the latest weeks,
// and a day's tooltip stands above that day with its centre at least 110 px
// inside both ends of its chart, at the first and the last day of each chart.

import assert from "node:assert/strict";
import { mkdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { dismissGuide, openApp } from "./app.mjs";
import { appDataDir, launchChromium, makeHome, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const EDGE = 110;

let home;
let browser;
let host;
let context;
let page;

/** The key of the local day `daysAgo` days before today (the browser runs in this process's zone). */
function dayKey(daysAgo) {
  const d = new Date();
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() - daysAgo);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

const entry = (inputTokens) => ({
  skill: null,
  model: "m",
  requests: 1,
  inputTokens,
  outputTokens: 0,
  cacheReadTokens: 0,
  cacheCreationTokens: 0,
});

before(async () => {
  // Usage of the first and the last day of the daily chart, as the host keeps the page's records; the
  // day after each holds the same, so that the test reads the same when the date changes while it runs.
  home = await makeHome("tarnix-usage-");
  const records = [
    { date: dayKey(29), entries: [entry(1500)] },
    { date: dayKey(28), entries: [entry(1500)] },
    { date: dayKey(0), entries: [entry(2_340_000)] },
    { date: dayKey(-1), entries: [entry(2_340_000)] },
  ];
  const usage = JSON.stringify({ state: { records, conversationTotals: {} }, version: 2 });
  await mkdir(appDataDir(home), { recursive: true });
  await writeFile(
    path.join(appDataDir(home), "kept-records.json"),
    JSON.stringify({ format: 1, records: { "tarnix-usage-stats": usage } }),
  );
  browser = await launchChromium();
  host = await startServe({ env: { HOME: home } });
  ({ context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1280, height: 860 } },
    timeout: WAIT.timeout,
  }));
  // The first start's guide.
  await dismissGuide(page);
  await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().openSystemSettings("usage"));
  await page.locator('[data-slot="usage-page"]').waitFor(WAIT);
}, TEST);

after(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

/** Hovers an item and measures it, its tooltip and the chart around it. */
async function hoverAndMeasure(chart, item) {
  await item.scrollIntoViewIfNeeded();
  await item.hover();
  const tip = page.locator(`[data-slot="${chart}-tooltip"]`);
  await tip.waitFor(WAIT);
  const box = async (locator) => {
    const b = await locator.boundingBox();
    assert.ok(b, "a visible box");
    return b;
  };
  return {
    text: await tip.textContent(),
    tip: await box(tip),
    item: await box(item),
    chart: await box(page.locator(`[data-slot="${chart}"]`)),
  };
}

function assertPlaced({ tip, item, chart }, where) {
  const centre = tip.x + tip.width / 2;
  assert.ok(centre - chart.x >= EDGE - 1, `${where}: the tooltip's centre is ${centre - chart.x} px from the chart's start`);
  assert.ok(chart.x + chart.width - centre >= EDGE - 1, `${where}: the tooltip's centre is ${chart.x + chart.width - centre} px from the chart's end`);
  assert.ok(tip.y + tip.height <= item.y + 1, `${where}: the tooltip ends above the day`);
}

describe("the usage page", () => {
  test("opens the heat map on this week, and keeps it there while the page's width changes", TEST, async () => {
    const todayInView = () => {
      const cells = document.querySelectorAll('[data-slot="heatmap"] [data-level]');
      const cell = cells[cells.length - 1].getBoundingClientRect();
      const view = document.querySelector('[data-slot="heatmap-scroll"]').getBoundingClientRect();
      return cell.left >= view.left && cell.right <= view.right;
    };
    // Today's cell comes into view by itself (within a few frames), or the test fails.
    const waitUntilTodayInView = (what) =>
      page.waitForFunction(todayInView, null, { timeout: 3000 }).catch(() => assert.fail(`today's cell is in view ${what}`));
    await page.waitForFunction(() => document.querySelectorAll('[data-slot="heatmap"] [data-level]').length > 0, null, WAIT);
    await waitUntilTodayInView("without scrolling");
    // A narrower window narrows the scroller; the latest week stays in view.
    for (const width of [1100, 960]) {
      await page.setViewportSize({ width, height: 860 });
      await page.waitForFunction((width) => window.innerWidth === width, width, WAIT);
      await waitUntilTodayInView(`at ${width} px`);
    }
    await page.setViewportSize({ width: 1280, height: 860 });
  });

  test("keeps each tooltip above its day and 110 px inside the chart's ends", TEST, async () => {
    const cells = page.locator('[data-slot="heatmap"] [data-level]');
    const first = await hoverAndMeasure("heatmap", cells.first());
    assert.match(first.text, /^\d{4}\.\d{2}\.\d{2}: no data$/);
    assertPlaced(first, "the heat map's first day");
    const today = await hoverAndMeasure("heatmap", cells.last());
    assert.match(today.text, /^\d{4}\.\d{2}\.\d{2}: 2\.3M tokens used$/);
    assertPlaced(today, "the heat map's today");

    // A day's bar, drawn inside its column.
    const bars = page.locator('[data-slot="daily-chart"] [data-date] > div');
    const oldest = await hoverAndMeasure("daily-chart", bars.first());
    assert.match(oldest.text, /: 1\.5k tokens used$/);
    assertPlaced(oldest, "the chart's first day");
    const last = await hoverAndMeasure("daily-chart", bars.last());
    assert.match(last.text, /: 2\.3M tokens used$/);
    assertPlaced(last, "the chart's last day");
  });
});
