// Tables in the right panel of the real desktop window (the test host on its
// own Xvfb screen, driven through its control channel; stores through
// ?bench=1): a workbook of two sheets, one of 1,500 data rows, shows two tabs
// and 1,000 rows with the notice; a CSV keeps quoted commas, doubled quotes
// and line breaks in their fields; one of blank lines only says "No data"; a
// zip-bomb workbook shows the limit's text and the panel goes on working.

import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { xlsxBomb, xlsxOf } from "../support/document_files.mjs";
import { startControlledDesktop, useTestHooks } from "./control.mjs";

test("workbooks and CSV files show as tables in the desktop window; a zip bomb gives the limit's text", { timeout: 120000 }, async (t) => {
  const dir = await mkdtemp(path.join(os.tmpdir(), "tarnix-tables-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const at = (name) => path.join(dir, name);
  const orders = [["id", "", "item"], ...Array.from({ length: 1500 }, (_, i) => [i + 1, "x", `item ${i + 1}`])];
  await writeFile(at("book.xlsx"), xlsxOf({ Orders: orders, Notes: [["key", "value"], ["colour", "<b>blue</b>"]] }));
  await writeFile(at("quotes.csv"), 'name,said\r\n"Smith, Ann","She said ""hi""\nthen left"\r\n\r\nLee\n');
  await writeFile(at("blank.csv"), "\n\r\n\n");
  await writeFile(at("bomb.xlsx"), xlsxBomb());

  const { page } = await startControlledDesktop(t);
  await useTestHooks(page);
  const open = (file) => page.eval("main", `window.__tarnixBench.chat.useFilePreviewStore.getState().openPreview(${JSON.stringify(file)}); return true;`);
  /** The shown table's texts once `ready` (a page expression) holds: header cells, then each row's cells. */
  const tableWhen = (ready, what) =>
    page.until(
      "main",
      `const panel = document.querySelector('[data-slot="right-panel"]');
       const table = panel?.querySelector('[data-slot="data-table"] table');
       if (!table || !(${ready})) return null;
       return {
         notice: panel.querySelector('[data-slot="data-table-notice"]')?.textContent ?? null,
         tabs: [...panel.querySelectorAll('[data-slot="sheet-tabs"] [role="tab"]')].map((b) => b.textContent),
         cells: [[...table.querySelectorAll("thead th")].map((c) => c.textContent),
                 ...[...table.querySelectorAll("tbody tr")].map((r) => [...r.cells].map((c) => c.textContent))],
       };`,
      what,
      30000,
    );

  await open(at("book.xlsx"));
  let shown = await tableWhen("panel.querySelector('[data-slot=\"sheet-tabs\"]')", "the workbook");
  assert.deepEqual(shown.tabs, ["Orders", "Notes"]);
  assert.equal(shown.notice, "Showing 1000 of 1500 rows");
  assert.equal(shown.cells.length, 1001);
  assert.deepEqual([shown.cells[0], shown.cells[1000]], [["id", "B", "item"], ["1000", "x", "item 1000"]]);
  await page.eval("main", `document.querySelectorAll('[data-slot="sheet-tabs"] [role="tab"]')[1].click(); return true;`);
  shown = await tableWhen("table.querySelector('th')?.textContent === 'key'", "the second sheet");
  assert.deepEqual(shown.cells, [["key", "value"], ["colour", "<b>blue</b>"]]);
  assert.equal(shown.notice, null);

  await open(at("quotes.csv"));
  shown = await tableWhen("panel.querySelector('[data-preview-kind=\"csv\"]')", "the CSV table");
  assert.deepEqual(shown.cells, [["name", "said"], ["Smith, Ann", 'She said "hi"\nthen left'], ["Lee", ""]]);

  await open(at("blank.csv"));
  const empty = await page.until(
    "main",
    `return document.querySelector('[data-preview-kind="csv"] [data-slot="data-table-empty"]')?.textContent`,
    "the empty CSV",
  );
  assert.equal(empty, "No data");

  await open(at("bomb.xlsx"));
  const failure = await page.until(
    "main",
    `return document.querySelector('[data-preview-kind="spreadsheet"] [data-slot="preview-error"]')?.textContent`,
    "the bomb's failure",
    30000,
  );
  assert.equal(failure, "xl/worksheets/sheet1.xml inflates to more than 96 MiB");

  // The panel goes on: the workbook opens again.
  await open(at("book.xlsx"));
  shown = await tableWhen("panel.querySelector('[data-slot=\"sheet-tabs\"]')", "the workbook again");
  assert.equal(shown.cells.length, 1001);
});
