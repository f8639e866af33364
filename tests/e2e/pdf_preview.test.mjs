// The PDF viewer of the right panel in a real browser, as a new user of
// `tarnix --serve`: a scripted run reads PDF files made at test time, the
// panel lists them, and a click shows one. A two-page document pages to its
// end, zooms to 300 % and no further, and the next document opens at its
// first page with the zoom kept. The links of a page never move the window:
// a link to a page shows that page, a web address reaches the system's
// opener and nothing else, javascript: and ftp: links do nothing. A
// protected, a broken, a truncated and an oversized file each show a failure text, and
// a page of a giant size is drawn on a bounded canvas.

import assert from "node:assert/strict";
import { mkdir, mkdtemp, open, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { PDF_LINK_AREAS as LINKS, linkedPdf, pdfOf } from "../support/document_files.mjs";
import { startModelServer } from "../support/model_server.mjs";
import { clickFileRowScript } from "../support/panel_files.mjs";
import {
  dismissGuideIfShown,
  divertMemoryExtraction,
  openApp,
  seedModelService,
  sendMessage,
  startConversation,
  textReply,
  toolCall,
  waitForRunEnd,
} from "./app.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 90000 };
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");
const OPEN_URL = "/ipc/" + encodeURIComponent("plugin:opener|open_url");
const PAGE = [612, 792];

const WEB_ADDRESS = "https://example.com/report?from=pdf";

let home;
let browser;
let server;
let host;
let context;
let page;
let folder;
const files = {};
const opened = [];
const popups = [];
const dialogs = [];
const mainNavigations = [];
const ipc = [];
const workers = [];
const logged = [];

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-pdf-"));
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home } });
  folder = path.join(home, "Projects", "papers");
  await mkdir(folder, { recursive: true });
  const made = {
    "two.pdf": pdfOf({ pages: ["First page", "Second page"] }),
    "other.pdf": pdfOf({ pages: ["Another document"] }),
    "links.pdf": linkedPdf(WEB_ADDRESS),
    "giant.pdf": pdfOf({ pages: ["Giant"], size: [14400, 14400] }),
    // Readable while the run reads them; they change before they are shown.
    "locked.pdf": pdfOf({ pages: ["Not yet locked"] }),
    "broken.pdf": pdfOf({ pages: ["Not yet broken"] }),
    "truncated.pdf": pdfOf({ pages: ["Not yet truncated"] }),
    "huge.pdf": pdfOf({ pages: ["Not yet huge"] }),
  };
  for (const [name, bytes] of Object.entries(made)) {
    files[name] = path.join(folder, name);
    await writeFile(files[name], bytes);
  }

  ({ context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1400, height: 900 } },
    timeout: WAIT.timeout,
  }));
  // What reaches the host's opener is caught on its way there, so no browser starts on this machine.
  await context.route(
    (url) => url.pathname === OPEN_URL,
    async (route) => {
      opened.push(route.request().postDataJSON().url);
      await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
    },
  );
  context.on("page", (p) => popups.push(p.url()));
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on("framenavigated", (f) => {
    if (f === page.mainFrame()) mainNavigations.push(f.url());
  });
  page.on("worker", (w) => workers.push(new URL(w.url()).pathname));
  page.on("console", (m) => logged.push(m.text()));
  page.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/ipc/")) ipc.push(decodeURIComponent(new URL(r.url()).pathname.slice(5)));
  });
  await dismissGuideIfShown(page);

  // One run reads every file, so the panel lists them all.
  await seedModelService(page, server.url);
  const conversation = await startConversation(page, folder);
  server.enqueue(
    "POST /v1/messages",
    ...Object.values(files).map((file) => toolCall("read_file", { path: file })),
    textReply("All papers read."),
  );
  await sendMessage(page, "Read the papers.");
  await waitForRunEnd(page, conversation, "All papers read.", { timeout: 60000 });

  await writeFile(files["locked.pdf"], pdfOf({ pages: ["Secret"], passwordProtected: true }));
  await writeFile(files["broken.pdf"], "%PDF-1.4\nthis is not a document\n");
  const whole = pdfOf({ pages: ["First page", "Second page"] });
  await writeFile(files["truncated.pdf"], whole.subarray(0, whole.length >> 1));
  // Larger than the viewer reads (256 MiB), without taking the disk: a sparse file.
  const huge = await open(files["huge.pdf"], "r+");
  await huge.truncate(257 * 1024 * 1024);
  await huge.close();
}, { timeout: 120000 });

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

const panel = () => page.locator('[data-slot="right-panel"]');
const toolbar = () => panel().locator('[data-slot="pdf-toolbar"]');
const button = (name) => toolbar().getByRole("button", { name, exact: true });
const pageLabel = () => toolbar().locator('[data-slot="pdf-page-label"]');
const zoomLabel = () => toolbar().locator('[data-slot="pdf-zoom-label"]');

/** Shows `name` in the panel's preview as a user does: from the list of the run's files. */
async function preview(name) {
  const close = panel().getByRole("button", { name: "Close preview" });
  if (await close.count()) await close.click();
  await page.waitForFunction(new Function(clickFileRowScript(files[name])), null, WAIT);
  await panel().locator('[data-slot="preview-title"]').getByText(name, { exact: true }).waitFor(WAIT);
}

/** Waits until page `n` of the shown document is drawn at the zoom shown. */
async function drawn(n) {
  await panel().locator(`[data-slot="pdf-pages"][data-rendered-page="${n}"]`).waitFor(WAIT);
}

/** Waits (bounded) until `check`, a test-side state, holds. */
async function until(check, what) {
  const end = Date.now() + WAIT.timeout;
  while (!check()) {
    if (Date.now() > end) throw new Error(`${what} did not happen`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function zoomTo(percent) {
  for (let i = 0; i < 12 && (await zoomLabel().textContent()) !== percent; i++) {
    const now = Number.parseInt(await zoomLabel().textContent(), 10);
    await button(Number.parseInt(percent, 10) > now ? "Zoom in" : "Zoom out").click();
  }
  assert.equal(await zoomLabel().textContent(), percent);
}

/** The drawn page's box on screen, and a point inside a link area given in PDF points. */
async function pointOf(rect, zoom) {
  const box = await panel().locator(".react-pdf__Page").boundingBox();
  return { x: box.x + ((rect[0] + rect[2]) / 2) * zoom, y: box.y + (PAGE[1] - (rect[1] + rect[3]) / 2) * zoom };
}

test("a two-page PDF pages to its end and zooms to 300 %; the next one opens at page 1 with the zoom kept", TEST, async () => {
  await preview("two.pdf");
  await pageLabel().getByText("Page 1 / 2").waitFor(WAIT);
  await drawn(1);
  assert.equal(await zoomLabel().textContent(), "100%");
  assert.equal(await button("Previous page").isDisabled(), true);
  assert.equal(await button("Next page").isDisabled(), false);
  assert.match(await panel().locator(".react-pdf__Page__textContent").textContent(), /First page/);
  // pdf.js parses in its own worker, started from the file the host serves as a script.
  assert.ok(workers.includes("/pdf.worker.min.mjs"), `workers: ${workers}`);
  const served = await page.evaluate(async () => {
    const res = await fetch("/pdf.worker.min.mjs");
    return { type: res.headers.get("content-type"), size: (await res.arrayBuffer()).byteLength };
  });
  assert.match(served.type, /^text\/javascript/);
  assert.equal(served.size, 1046214);

  await button("Next page").click();
  await pageLabel().getByText("Page 2 / 2").waitFor(WAIT);
  await drawn(2);
  assert.match(await panel().locator(".react-pdf__Page__textContent").textContent(), /Second page/);
  assert.equal(await button("Next page").isDisabled(), true);
  assert.equal(await button("Previous page").isDisabled(), false);

  await zoomTo("275%");
  assert.equal(await button("Zoom in").isDisabled(), false);
  await button("Zoom in").click();
  await zoomLabel().getByText("300%").waitFor(WAIT);
  assert.equal(await button("Zoom in").isDisabled(), true);
  assert.equal(await button("Zoom out").isDisabled(), false);
  await drawn(2);
  // The page is drawn at that zoom.
  const width = await panel().locator(".react-pdf__Page canvas").evaluate((c) => c.getBoundingClientRect().width);
  assert.ok(Math.abs(width - PAGE[0] * 3) < 2, `page width ${width}`);

  await preview("other.pdf");
  await pageLabel().getByText("Page 1 / 1").waitFor(WAIT);
  assert.equal(await zoomLabel().textContent(), "300%");
  assert.equal(await button("Zoom in").isDisabled(), true);
  await drawn(1);
  // Zooming out from 75 % reaches 50 % and stops there.
  await zoomTo("75%");
  await button("Zoom out").click();
  await zoomLabel().getByText("50%").waitFor(WAIT);
  assert.equal(await button("Zoom out").isDisabled(), true);
});

test("a page's links: one to a page shows it, a web address reaches only the opener, javascript: and ftp: do nothing", TEST, async () => {
  await preview("links.pdf");
  await pageLabel().getByText("Page 1 / 2").waitFor(WAIT);
  await zoomTo("50%");
  await drawn(1);
  const address = page.url();
  const quiet = async (what) => {
    // A later click's effect is the state it waits for; these must leave none.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300))));
    assert.equal(await pageLabel().textContent(), "Page 1 / 2", what);
    assert.deepEqual(opened, [], what);
    assert.deepEqual(popups, [], what);
    assert.deepEqual(mainNavigations, [], what);
    assert.equal(page.url(), address, what);
    assert.equal(await page.evaluate(() => window.__pdfScriptRan), undefined, what);
  };

  for (const [what, rect] of [["javascript:", LINKS.script], ["ftp:", LINKS.ftp]]) {
    const { x, y } = await pointOf(rect, 0.5);
    ipc.length = 0;
    await page.mouse.click(x, y);
    await quiet(`${what} link`);
    assert.deepEqual(ipc, [], `${what} link: host commands`);
  }
  // The web link is a link on the page; a middle click on it opens nothing.
  const web = await pointOf(LINKS.web, 0.5);
  assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest("a")?.getAttribute("href"), web), WEB_ADDRESS);
  await page.mouse.click(web.x, web.y, { button: "middle" });
  await quiet("middle click on the web link");

  ipc.length = 0;
  await page.mouse.click(web.x, web.y);
  await until(() => opened.length > 0, "the opener call");
  assert.deepEqual(opened, [WEB_ADDRESS]);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300))));
  assert.deepEqual(ipc, ["plugin:opener|open_url"]);
  assert.deepEqual(popups, []);
  assert.deepEqual(mainNavigations, []);
  assert.equal(await pageLabel().textContent(), "Page 1 / 2");

  const toPage2 = await pointOf(LINKS.toPage2, 0.5);
  await page.mouse.click(toPage2.x, toPage2.y);
  await pageLabel().getByText("Page 2 / 2").waitFor(WAIT);
  await drawn(2);
  const back = await pointOf(LINKS.back, 0.5);
  await page.mouse.click(back.x, back.y);
  await pageLabel().getByText("Page 1 / 2").waitFor(WAIT);
  assert.deepEqual(opened, [WEB_ADDRESS]);
  assert.deepEqual(mainNavigations, []);
  assert.deepEqual(popups, []);
  assert.equal(page.url(), address);
});

test("a protected, a broken, a truncated and an oversized PDF show a failure text; the panel keeps working", TEST, async () => {
  const cases = [
    // No password is asked for.
    ["locked.pdf", /^No password given$/],
    ["broken.pdf", /^Invalid PDF structure\.$/],
    ["truncated.pdf", /^Invalid PDF structure\.$/],
    ["huge.pdf", /^This file is too large to preview \(257\.0MB\)$/],
  ];
  for (const [name, text] of cases) {
    ipc.length = 0;
    await preview(name);
    const failure = panel().locator('[data-slot="preview-error"]');
    await failure.waitFor(WAIT);
    assert.match(await failure.textContent(), text, name);
    assert.equal(await toolbar().count(), 0, name);
    if (name === "huge.pdf") assert.deepEqual(ipc.filter((c) => c.startsWith("plugin:fs|read_file")), [], "the oversized file was read");
  }
  assert.deepEqual(dialogs, []);
  // The load failures are logged under the viewer's tag.
  const failures = logged.filter((line) => line.includes("PDF load error:"));
  assert.ok(failures.length >= 3, logged.join("\n"));
  for (const line of failures) assert.match(line, /^\[PdfPreview\] PDF load error: /);
  await preview("two.pdf");
  await pageLabel().getByText("Page 1 / 2").waitFor(WAIT);
  await drawn(1);
});

test("a page of a giant size is drawn on a canvas of at most 2^25 pixels", TEST, async () => {
  await preview("giant.pdf");
  await pageLabel().getByText("Page 1 / 1").waitFor(WAIT);
  await drawn(1);
  const canvas = await panel().locator(".react-pdf__Page canvas").evaluate((c) => ({ pixels: c.width * c.height, css: c.getBoundingClientRect().width }));
  assert.ok(canvas.pixels > 0 && canvas.pixels <= 2 ** 25, `canvas of ${canvas.pixels} pixels`);
  // The page keeps its size on screen; only its sharpness drops.
  const zoom = Number.parseInt(await zoomLabel().textContent(), 10) / 100;
  assert.ok(Math.abs(canvas.css - 14400 * zoom) < 2, `page width ${canvas.css}`);
});
