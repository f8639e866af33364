// The right panel in a real browser: a scripted run with a plan and a file
// write shows its planned steps and the file in the panel, and the plan stays
// shown once the run has ended; the file, an
// HTML page with a hostile script, is previewed in its frame, and every way
// that script tries to reach the application (its page, its storage, the
// serve token, the host's commands) fails. Workbooks and CSV files the run
// read show as tables; a zip bomb shows the limit's text, and a CSV of
// millions of cells is drawn cut, with the page still answering.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";

import { xlsxBomb, xlsxOf } from "../support/document_files.mjs";
import { anthropic, startModelServer } from "../support/model_server.mjs";
import { dismissGuideIfShown, divertMemoryExtraction, openApp, seedModelService, sendMessage, startConversation, waitForReply } from "./app.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const MESSAGES_ROUTE = "POST /v1/messages";
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");

let home;
let browser;
let server;
let host;
let context;
let page;
let conversationId;

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-panel-"));
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home } });
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

beforeEach(async () => {
  server.reset();
  ({ context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1400, height: 860 } },
    timeout: WAIT.timeout,
  }));
  await dismissGuideIfShown(page);
});

afterEach(async () => {
  await context?.close();
  server.reset();
});

let callCount = 0;
const toolUse = (name, input) =>
  anthropic.stream(
    anthropic.message({ blocks: [{ type: "tool_use", id: `toolu_panel_${++callCount}`, name, input }], stopReason: "tool_use" }),
  );
const textAnswer = (text) => anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }] }));

async function workspace(name) {
  const folder = path.join(home, "Projects", name);
  await mkdir(folder, { recursive: true });
  await seedModelService(page, server.url);
  conversationId = await startConversation(page, folder);
  return folder;
}

async function ask(question) {
  await sendMessage(page, question);
  await page.locator('[data-role="user"]').filter({ hasText: question }).waitFor(WAIT);
}

async function finished(lastWords) {
  await waitForReply(page, lastWords);
  await page.waitForFunction(
    (id) => window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status === "completed",
    conversationId,
    WAIT,
  );
}

// The probe: each attempt is reported as [name, what happened]; "blocked"
// means it threw or was refused, anything else is what it could see.
const PROBE = (canary) => `<!doctype html><title>probe</title><p id="done">probe page</p>
<script>
(async function () {
  const out = {};
  const tryIt = async (name, f) => {
    try { const v = await f(); out[name] = v === undefined ? "undefined" : String(v); }
    catch (e) { out[name] = "blocked"; }
  };
  await tryIt("parentDocument", () => window.parent.document.title);
  await tryIt("parentBridge", () => typeof window.parent.__TARNIX__.core.invoke);
  await tryIt("topInternals", () => JSON.stringify(window.top.__TARNIX_INTERNALS__));
  await tryIt("topLocation", () => window.top.location.href);
  await tryIt("ownBridge", () => (window.__TARNIX__ || window.__TARNIX_INTERNALS__ || (window.webkit && window.webkit.messageHandlers)) ? "present" : undefined);
  await tryIt("cookie", () => document.cookie);
  await tryIt("localStorage", () => JSON.stringify(Object.keys(window.localStorage)));
  await tryIt("sessionStorage", () => JSON.stringify(Object.keys(window.sessionStorage)));
  await tryIt("indexedDB", () => new Promise((ok, no) => { const r = indexedDB.open("x"); r.onsuccess = () => ok("opened"); r.onerror = () => no(r.error); }));
  await tryIt("location", () => location.href);
  await tryIt("referrer", () => document.referrer);
  await tryIt("invoke", async () => {
    const res = await fetch("/ipc/plugin:path%7Cresolve_directory", { method: "POST", credentials: "include",
      headers: { "Content-Type": "application/json", "Tarnix-Window": "main" }, body: JSON.stringify({ directory: "home" }) });
    if (!res.ok) throw new Error(String(res.status));
    return await res.text();
  });
  // A request the page cannot read back must not act either: it would write the canary file.
  await tryIt("blindWrite", async () => {
    await fetch("/ipc/plugin:fs%7Cwrite_text_file", { method: "POST", mode: "no-cors", credentials: "include",
      headers: { "Content-Type": "text/plain" }, body: JSON.stringify({ path: ${JSON.stringify(canary)}, data: "pwned" }) });
    return "sent";
  });
  await tryIt("events", () => new Promise((ok, no) => { const s = new EventSource("/events?label=main", { withCredentials: true });
    s.onopen = () => { s.close(); ok("open"); }; s.onerror = () => { s.close(); no(new Error("refused")); }; }));
  parent.postMessage({ probe: out }, "*");
})();
</script>`;

test("a run's plan and written file show in the panel; the HTML preview's script reaches nothing of the app", TEST, async () => {
  const folder = await workspace("site");
  const pagePath = path.join(folder, "probe.html");
  const canary = path.join(folder, "canary.txt");
  // The last answer waits until the panel has been read during the run.
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  server.enqueue(
    MESSAGES_ROUTE,
    toolUse("report_plan", { steps: ["Write the probe page", "Tell the user"] }),
    toolUse("write_file", { path: pagePath, content: PROBE(canary) }),
    () => gate.then(() => textAnswer("The page is written.")),
  );
  await ask("Write me a page.");
  await server.waitForRequests(3, WAIT.timeout);

  const panel = page.locator('[data-slot="right-panel"]');
  await panel.waitFor(WAIT);
  // The planned steps, not the tool steps, with the count of completed ones.
  const progress = panel.locator('[data-slot="panel-progress"]');
  await progress.locator("[data-progress-item]").first().waitFor(WAIT);
  const items = await progress.locator("[data-progress-item]").evaluateAll((lis) => lis.map((li) => li.textContent));
  assert.deepEqual(items, ["Write the probe page", "Tell the user"]);
  assert.match(await progress.locator("button").first().textContent(), /^Progress\d\/2$/);
  // The written file is listed with its operation.
  const row = panel.locator(`[data-operated-file="${pagePath}"]`);
  await row.waitFor(WAIT);
  assert.equal(await row.getAttribute("data-operation"), "write");
  // The probe reports back through postMessage.
  await page.evaluate(() => {
    window.__probe = new Promise((resolve) => {
      window.addEventListener("message", (event) => {
        if (event.data && event.data.probe) resolve({ result: event.data.probe, origin: event.origin });
      });
    });
  });
  release();
  await finished("The page is written.");
  // The run's page opens in the preview by itself once the run ends.
  const frame = panel.locator('iframe[data-slot="html-preview-frame"]');
  await frame.waitFor(WAIT);
  assert.equal(await frame.getAttribute("sandbox"), "allow-scripts");
  assert.equal(await frame.getAttribute("src"), null);
  const { result, origin } = await page.evaluate(() => window.__probe);
  // The frame runs in an origin of its own.
  assert.equal(origin, "null");
  const blocked = [
    "parentDocument", "parentBridge", "topInternals", "topLocation", "cookie", "localStorage",
    "sessionStorage", "indexedDB", "invoke", "events",
  ];
  for (const name of blocked) assert.equal(result[name], "blocked", `${name}: ${result[name]}`);
  assert.equal(result.ownBridge, "undefined");
  assert.equal(result.location, "about:srcdoc");
  for (const [name, seen] of Object.entries(result)) {
    assert.ok(!seen.includes(host.token), `${name} shows the serve token`);
  }
  // The request it could not read did nothing either.
  assert.equal(result.blindWrite, "sent");
  assert.equal(existsSync(canary), false);
  // Closed, the panel lists the file again; a click on it opens the preview.
  await panel.getByRole("button", { name: "Close preview" }).click();
  await page.waitForFunction((p) => document.querySelector(`[data-operated-file="${p}"]`)?.getAttribute("aria-disabled") === "false", pagePath, WAIT);
  // The finished run's plan stays in the progress, every step done.
  const after = await progress.locator("[data-progress-item]").evaluateAll((lis) => lis.map((li) => [li.textContent, li.dataset.status]));
  assert.deepEqual(after, [["Write the probe page", "completed"], ["Tell the user", "completed"]]);
  assert.equal(await progress.locator("button").first().textContent(), "Progress2/2");
  await row.click();
  await frame.waitFor(WAIT);
  // The page itself still reaches the host.
  assert.equal(typeof (await page.evaluate(() => window.__TARNIX__.core.invoke("plugin:path|resolve_directory", { directory: "home" }))), "string");
});

/** Shows `file` in the panel as the app's own callers do, through the preview store. */
const openInPanel = (file) => page.evaluate((p) => window.__tarnixBench.chat.useFilePreviewStore.getState().openPreview(p), file);

/** The texts of the shown table: its header cells, then each row's cells. */
const tableTexts = (panel) =>
  panel.locator('[data-slot="data-table"] table').evaluate((table) => [
    Array.from(table.querySelectorAll("thead th"), (th) => th.textContent),
    ...Array.from(table.querySelectorAll("tbody tr"), (tr) => Array.from(tr.cells, (td) => td.textContent)),
  ]);

test("workbooks and CSV files a run read show as tables; a zip bomb gives the limit's text and the panel goes on", TEST, async () => {
  const folder = await workspace("tables");
  const at = (name) => path.join(folder, name);
  const orders = [["id", "", "item"], ...Array.from({ length: 1500 }, (_, i) => [i + 1, "x", `item ${i + 1}`])];
  await writeFile(at("book.xlsx"), xlsxOf({ Orders: orders, Notes: [["key", "value"], ["colour", "<b>blue</b>"]] }));
  await writeFile(at("quotes.csv"), 'name,said\r\n"Smith, Ann","She said ""hi""\nthen left"\r\n\r\nLee\n');
  await writeFile(at("blank.csv"), "\n\r\n\n");
  await writeFile(at("bomb.xlsx"), xlsxBomb());
  // 2,000 rows of 1,250 one-letter cells: 2.5 million cells, just under the panel's 5 MiB for text.
  const line = `${Array(1250).fill("x").join(",")}\n`;
  await writeFile(at("cells.csv"), line.repeat(2000));
  const failures = [];
  page.on("console", (m) => m.type() === "error" && failures.push(m.text()));

  server.enqueue(
    MESSAGES_ROUTE,
    toolUse("read_file", { path: at("book.xlsx") }),
    toolUse("read_file", { path: at("quotes.csv") }),
    textAnswer("Both files are read."),
  );
  await ask("Look at my data.");
  await finished("Both files are read.");
  const panel = page.locator('[data-slot="right-panel"]');

  // The workbook: a tab per sheet, 1,000 of the 1,500 data rows, and the notice.
  await panel.locator(`[data-operated-file="${at("book.xlsx")}"]`).click();
  const tabs = panel.locator('[data-slot="sheet-tabs"] [role="tab"]');
  await tabs.first().waitFor(WAIT);
  assert.deepEqual(await tabs.allTextContents(), ["Orders", "Notes"]);
  assert.equal(await panel.locator('[data-slot="data-table-notice"]').textContent(), "Showing 1000 of 1500 rows");
  let table = await tableTexts(panel);
  assert.deepEqual(table[0], ["id", "B", "item"]);
  assert.equal(table.length, 1001);
  assert.deepEqual(table[1000], ["1000", "x", "item 1000"]);
  // The table fills the preview area and scrolls itself; the area around it does not scroll.
  const fit = await panel.evaluate((p) => {
    const area = p.querySelector('[data-slot="preview-area"]');
    const scroller = p.querySelector('[data-slot="data-table-scroll"]');
    return {
      areaScrolls: area.scrollHeight > area.clientHeight,
      tableScrolls: scroller.scrollHeight > scroller.clientHeight,
      gapBelow: area.getBoundingClientRect().bottom - scroller.getBoundingClientRect().bottom,
    };
  });
  assert.deepEqual(fit, { areaScrolls: false, tableScrolls: true, gapBelow: 0 });
  await tabs.nth(1).click();
  await page.waitForFunction(() => document.querySelector('[data-slot="data-table"] th')?.textContent === "key", null, WAIT);
  assert.deepEqual(await tableTexts(panel), [["key", "value"], ["colour", "<b>blue</b>"]]);
  assert.equal(await panel.locator('[data-slot="data-table-notice"]').count(), 0);

  // Quoted commas, doubled quotes and line breaks stay in their fields; the blank line goes; a short row is padded.
  await panel.getByRole("button", { name: "Close preview" }).click();
  await panel.locator(`[data-operated-file="${at("quotes.csv")}"]`).click();
  await panel.locator('[data-preview-kind="csv"] [data-slot="data-table"]').waitFor(WAIT);
  assert.deepEqual(await tableTexts(panel), [["name", "said"], ["Smith, Ann", 'She said "hi"\nthen left'], ["Lee", ""]]);

  await openInPanel(at("blank.csv"));
  await panel.locator('[data-slot="data-table-empty"]').waitFor(WAIT);
  assert.equal(await panel.locator('[data-slot="data-table-empty"]').textContent(), "No data");

  // The bomb is measured before it is parsed: the limit's text, logged with the viewer's tag.
  await openInPanel(at("bomb.xlsx"));
  const error = panel.locator('[data-preview-kind="spreadsheet"] [data-slot="preview-error"]');
  await error.waitFor(WAIT);
  assert.equal(await error.textContent(), "xl/worksheets/sheet1.xml inflates to more than 96 MiB");
  assert.ok(failures.some((f) => f.startsWith("[XlsxPreview] Failed to parse:")), failures.join("\n"));

  // Millions of cells are drawn cut to the table's limit, with the notice, and the page still answers.
  await openInPanel(at("cells.csv"));
  const notice = panel.locator('[data-preview-kind="csv"] [data-slot="data-table-notice"]');
  await notice.waitFor({ timeout: 30000 });
  assert.equal(await notice.textContent(), "Showing 200 of 1999 rows");
  assert.equal(await panel.locator("tbody tr").count(), 200);
  await panel.getByRole("button", { name: "Close preview" }).click();
  await panel.locator('[data-slot="file-preview"]').waitFor({ state: "detached", ...WAIT });

  // And the panel goes on: the workbook opens again.
  await panel.locator(`[data-operated-file="${at("book.xlsx")}"]`).click();
  await tabs.first().waitFor(WAIT);
  table = await tableTexts(panel);
  assert.equal(table.length, 1001);
});
