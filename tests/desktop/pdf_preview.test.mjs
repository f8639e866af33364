// The PDF viewer of the right panel in the real desktop window (the test
// host on its own Xvfb screen, driven through its control channel; stores
// through ?bench=1), with the scripted model server: a run reads PDF files
// made at test time and the panel shows them. A two-page document pages to
// its end and zooms to 300 % and no further; the next one opens at page 1
// with the zoom kept. On a page with links, a link to a page shows it, a web
// address reaches the system's handler (a recorder standing in for the
// browser) and the window stays where it is, and javascript: and ftp: links
// do nothing.

import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { divertMemoryExtraction, textReply, toolCall } from "../e2e/app.mjs";
import { sleep } from "../e2e/host.mjs";
import { PDF_LINK_AREAS as LINKS, linkedPdf, pdfOf } from "../support/document_files.mjs";
import { startModelServer } from "../support/model_server.mjs";
import { clickFileRowScript } from "../support/panel_files.mjs";
import { recordingOpener, sendFromComposer, startControlledDesktop, useScriptedModel } from "./control.mjs";

const TEST = { timeout: 90000 };
const PAGE = [612, 792];
const WEB_ADDRESS = "https://example.com/desk-report?from=pdf";

let dir;
let opened;
let server;
let page;
let address;
const files = {};
const cleanups = [];

const openedSoFar = async () => (await readFile(opened, "utf8").catch(() => "")).split("\n").filter(Boolean);

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), "tarnix-desktop-pdf-"));
  const recorder = await recordingOpener(dir);
  opened = recorder.log;
  server = divertMemoryExtraction(await startModelServer());
  let desk;
  ({ desk, page } = await startControlledDesktop({ after: (f) => cleanups.push(f) }, { env: recorder.env }));
  const folder = path.join(desk.home, "Projects", "papers");
  await mkdir(folder, { recursive: true });
  const made = {
    "two.pdf": pdfOf({ pages: ["First page", "Second page"] }),
    "other.pdf": pdfOf({ pages: ["Another document"] }),
    "links.pdf": linkedPdf(WEB_ADDRESS),
  };
  for (const [name, bytes] of Object.entries(made)) {
    files[name] = path.join(folder, name);
    await writeFile(files[name], bytes);
  }

  await useScriptedModel(page, server.url);
  await page.eval("main", `window.__tarnixBench.agent.useChatStore.getState().createConversation(${JSON.stringify(folder)}); return true;`);
  server.enqueue("POST /v1/messages", ...Object.values(files).map((file) => toolCall("read_file", { path: file })), textReply("All papers read."));
  await sendFromComposer(page, "Read the papers.");
  await page.until("main", `return [...document.querySelectorAll('[data-role="assistant"]')].at(-1)?.textContent.includes("All papers read.")`, "the answer", 60000);
  // The quick-start guide, when it shows, is put away as a user does.
  await page.eval("main", `[...document.querySelectorAll("button")].find((b) => b.textContent === "Got it")?.click(); return true;`);
  await page.until("main", `return ![...document.querySelectorAll("button")].some((b) => b.textContent === "Got it");`, "the guide put away");
  address = await page.eval("main", "return location.href;");
  // Which workers the page starts, and whether one failed to.
  await page.eval(
    "main",
    `window.__workers = [];
     const Base = window.Worker;
     window.Worker = class extends Base {
       constructor(url, options) {
         super(url, options);
         const started = { url: String(url), failed: false };
         window.__workers.push(started);
         this.addEventListener("error", () => { started.failed = true; });
       }
     };
     return true;`,
  );
}, { timeout: 120000 });

after(async () => {
  for (const f of cleanups.reverse()) await f();
  await server?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const PANEL = `const panel = document.querySelector('[data-slot="right-panel"]');
  const toolbar = panel?.querySelector('[data-slot="pdf-toolbar"]');
  const button = (name) => toolbar && [...toolbar.querySelectorAll("button")].find((b) => b.getAttribute("aria-label") === name);
  const text = (slot) => toolbar?.querySelector('[data-slot="' + slot + '"]')?.textContent ?? null;`;

/** The toolbar as the user sees it, once page `n` of `total` is drawn; null before. */
const shown = (n, total) =>
  page.until(
    "main",
    `${PANEL}
     if (!panel?.querySelector('[data-slot="pdf-pages"][data-rendered-page="${n}"]')) return null;
     if (text("pdf-page-label") !== "Page ${n} / ${total}") return null;
     return { zoom: text("pdf-zoom-label"), disabled: ["Previous page", "Next page", "Zoom out", "Zoom in"].filter((name) => button(name)?.disabled) };`,
    `page ${n} of ${total} drawn`,
  );

const press = (name) => page.eval("main", `${PANEL} button(${JSON.stringify(name)}).click(); return true;`);

/** Shows `name` in the panel's preview as a user does: from the list of the run's files. */
async function preview(name) {
  await page.eval("main", `document.querySelector('[data-slot="right-panel"] button[aria-label="Close preview"]')?.click(); return true;`);
  await page.until("main", clickFileRowScript(files[name]), `the row of ${name}`);
}

async function zoomTo(percent) {
  for (let i = 0; i < 12; i++) {
    const now = await page.eval("main", `${PANEL} return text("pdf-zoom-label");`);
    if (now === percent) return;
    await press(Number.parseInt(percent, 10) > Number.parseInt(now, 10) ? "Zoom in" : "Zoom out");
    await page.until("main", `${PANEL} return text("pdf-zoom-label") !== ${JSON.stringify(now)};`, "the zoom step");
  }
  throw new Error(`the zoom never reached ${percent}`);
}

/** Clicks where a link area (in PDF points) is drawn on the page shown at `zoom`. */
const clickAt = (rect, zoom) =>
  page.eval(
    "main",
    `const box = document.querySelector('[data-slot="right-panel"] .react-pdf__Page').getBoundingClientRect();
     const x = box.left + ${((rect[0] + rect[2]) / 2) * zoom}, y = box.top + ${(PAGE[1] - (rect[1] + rect[3]) / 2) * zoom};
     const target = document.elementFromPoint(x, y);
     target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, clientX: x, clientY: y, view: window }));
     return target.closest("a")?.getAttribute("href") ?? target.className;`,
  );

test("a two-page PDF pages to its end and zooms to 300 % in the desktop window; the next one keeps the zoom", TEST, async () => {
  await preview("two.pdf");
  assert.deepEqual(await shown(1, 2), { zoom: "100%", disabled: ["Previous page"] });
  // pdf.js parses in its own worker, loaded through the window's scheme from the file the host serves.
  assert.deepEqual(await page.eval("main", "return window.__workers;"), [{ url: "/pdf.worker.min.mjs", failed: false }]);
  await press("Next page");
  assert.deepEqual(await shown(2, 2), { zoom: "100%", disabled: ["Next page"] });
  await zoomTo("275%");
  await press("Zoom in");
  await page.until("main", `${PANEL} return text("pdf-zoom-label") === "300%";`, "300 %");
  assert.deepEqual(await shown(2, 2), { zoom: "300%", disabled: ["Next page", "Zoom in"] });
  const width = await page.eval("main", `return document.querySelector('[data-slot="right-panel"] .react-pdf__Page canvas').getBoundingClientRect().width;`);
  assert.ok(Math.abs(width - PAGE[0] * 3) < 2, `page width ${width}`);

  await preview("other.pdf");
  assert.deepEqual(await shown(1, 1), { zoom: "300%", disabled: ["Previous page", "Next page", "Zoom in"] });
});

test("a page's links in the desktop window: one to a page shows it, a web address reaches the system's handler, javascript: and ftp: do nothing", TEST, async () => {
  await preview("links.pdf");
  await shown(1, 2);
  await zoomTo("50%");
  await shown(1, 2);
  for (const rect of [LINKS.script, LINKS.ftp]) {
    await clickAt(rect, 0.5);
    // Nothing is meant to follow; the later clicks' effects come after any of these.
    await sleep(300);
    assert.equal(await page.eval("main", `${PANEL} return text("pdf-page-label");`), "Page 1 / 2");
  }
  assert.equal(await clickAt(LINKS.web, 0.5), WEB_ADDRESS);
  for (let i = 0; i < 100 && (await openedSoFar()).length === 0; i++) await sleep(100);
  assert.deepEqual(await openedSoFar(), [WEB_ADDRESS]);
  assert.equal(await clickAt(LINKS.toPage2, 0.5), "#");
  await shown(2, 2);
  assert.deepEqual(
    await page.eval("main", "return { href: location.href, ran: window.__pdfScriptRan ?? null };"),
    { href: address, ran: null },
  );
  assert.deepEqual(await openedSoFar(), [WEB_ADDRESS]);
});
