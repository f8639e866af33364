// Word and PowerPoint files in the right panel of a real browser, as a new
// user opens them: each is drawn in a frame sandboxed to scripts alone, its
// document (and the library in it) handed in as text. A heading and a table,
// two slides, a presentation the library cannot read (the card that opens
// it elsewhere), a zip bomb (the limit's text, and the panel goes on). Then
// the attacks: a document's embedded page and its javascript: link, a
// slide's markup, and a script of the frame's own, none of which reaches the
// page, the host or the disk.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import http from "node:http";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, afterEach, before, beforeEach, test } from "node:test";

import { UNREADABLE_PPTX, docxWithHeadingAndTable, hiddenZipBombDocx, presentationOf, zipBombDocx, zipBombOf } from "../support/document_files.mjs";
import {
  ATTACK_LISTENER,
  CANARY_GLOBAL,
  SLIDE_MARKUP,
  hostileDocx,
  hostilePptx,
  listFilesScript,
  probeInOfficeFrameScript,
} from "../support/office_previews.mjs";
import { clickFileRowScript } from "../support/panel_files.mjs";
import { PROBE_LISTENER, escapeProbe, startCanaryServer } from "../support/widgets.mjs";
import { dismissGuideIfShown, openApp } from "./app.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 20000 };
const TEST = { timeout: 90000 };
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");
const FRAME = 'iframe[data-slot="office-preview-frame"]';

let home;
let browser;
let host;
let context;
let page;
/** Requests of the page's subframes that reached a server, and every /ipc/ request, while a test ran. */
let frameRequests;
let ipcRequests;

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-office-"));
  browser = await launchChromium();
  host = await startServe({ env: { HOME: home } });
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

beforeEach(async () => {
  ({ context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1400, height: 860 } },
    timeout: WAIT.timeout,
  }));
  frameRequests = [];
  ipcRequests = [];
  page.on("response", (response) => {
    if (response.frame() !== page.mainFrame()) frameRequests.push(response.url());
  });
  page.on("request", (request) => {
    if (new URL(request.url()).pathname.startsWith("/ipc/")) ipcRequests.push({ url: request.url(), body: request.postData() ?? "" });
  });
  await dismissGuideIfShown(page);
  await page.evaluate(new Function(ATTACK_LISTENER));
});

afterEach(async () => {
  await context?.close();
});

const run = (script) => page.evaluate(new Function(`return (async () => {${script}})();`));

/** Writes `files` ({name: bytes}) into a new folder and lists them in a conversation's panel. */
async function listed(files) {
  const folder = await mkdtemp(path.join(home, "docs-"));
  const paths = {};
  for (const [name, bytes] of Object.entries(files)) {
    paths[name] = path.join(folder, name);
    await writeFile(paths[name], bytes);
  }
  await run(listFilesScript(folder, Object.values(paths)));
  await page.locator('[data-slot="operated-files"]').waitFor(WAIT);
  return paths;
}

/** Opens `file` in the panel's preview from its row. */
async function open(file) {
  await page.waitForFunction(new Function(clickFileRowScript(file)), null, WAIT);
  await page.locator(`[data-slot="preview-title"]`, { hasText: path.basename(file) }).waitFor(WAIT);
}

/** The preview's frame, once it has drawn its document (the spinner gone). */
async function drawnFrame() {
  const element = page.locator(FRAME);
  await element.waitFor(WAIT);
  await page.locator('[data-slot="office-preview"] [data-slot="preview-loading"]').waitFor({ state: "detached", ...WAIT });
  const frame = await (await element.elementHandle()).contentFrame();
  await frame.locator("[data-office-content]").waitFor(WAIT);
  return { element, frame };
}

async function closePreview() {
  await page.getByRole("button", { name: "Close preview" }).click();
  await page.locator('[data-slot="file-preview"]').waitFor({ state: "detached", ...WAIT });
}

/** Waits (bounded) until `done()` holds for what the test's own listeners collected. */
async function until(done, what) {
  const end = Date.now() + WAIT.timeout;
  while (!done()) {
    if (Date.now() > end) throw new Error(typeof what === "function" ? what() : what);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

/** Lets every task the frame has queued run: two turns of its event loop and a drawn frame. */
const settled = (frame) => frame.evaluate(() => new Promise((resolve) => setTimeout(() => requestAnimationFrame(() => setTimeout(resolve, 0)), 0)));

test("a Word document shows its heading and table in a sandboxed frame that loads nothing from the host", TEST, async () => {
  const { "report.docx": report } = await listed({
    "report.docx": docxWithHeadingAndTable("Quarterly report", [["Region", "Sales"], ["North", "120"], ["South", "95"]]),
  });
  await open(report);
  const { element, frame } = await drawnFrame();
  assert.equal(await element.getAttribute("sandbox"), "allow-scripts");
  assert.equal(await element.getAttribute("src"), null);
  assert.equal(frame.url(), "about:srcdoc");
  const heading = frame.locator("[data-office-content] p", { hasText: "Quarterly report" });
  await heading.waitFor(WAIT);
  assert.ok(await heading.isVisible());
  const cells = await frame.locator("[data-office-content] table td").allTextContents();
  assert.deepEqual(cells.map((c) => c.trim()), ["Region", "Sales", "North", "120", "South", "95"]);
  // The page is narrower than the panel: drawn at its own size, centred, the panel's width not exceeded.
  const fit = await frame.evaluate(() => {
    const inner = document.querySelector("[data-office-content]");
    return { transform: inner.style.transform, width: inner.parentElement.getBoundingClientRect().width, view: document.documentElement.clientWidth };
  });
  assert.match(fit.transform, /^scale\(/);
  assert.ok(fit.width > 0 && fit.width <= fit.view - 32, JSON.stringify(fit));
  // The frame's document came in as text: it asked the host for nothing.
  assert.deepEqual(await frame.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name)), []);
  assert.deepEqual(frameRequests, []);
  assert.match(await element.getAttribute("srcdoc"), /<meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; font-src data: blob:">/);
});

test("a two-slide presentation draws both slides; one the library cannot read offers the system's application", TEST, async () => {
  const files = await listed({
    "deck.pptx": presentationOf([["First slide title", "alpha"], ["Second slide title"]]),
    "broken.pptx": UNREADABLE_PPTX,
  });
  await open(files["deck.pptx"]);
  const { frame } = await drawnFrame();
  const slides = frame.locator(".pptx-preview-slide-wrapper");
  await slides.nth(1).waitFor(WAIT);
  assert.equal(await slides.count(), 2);
  assert.match(await slides.nth(0).textContent(), /First slide title[\s\S]*alpha/);
  assert.match(await slides.nth(1).textContent(), /Second slide title/);
  await closePreview();

  // The fallback: the file's name, the text, and a button that hands the file to the opener.
  const opened = [];
  await page.route("**/ipc/plugin%3Aopener%7Copen_path", async (route) => {
    opened.push(JSON.parse(route.request().postData()));
    await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
  });
  await open(files["broken.pptx"]);
  const fallback = page.locator('[data-slot="pptx-fallback"]');
  await fallback.waitFor(WAIT);
  assert.match(await fallback.textContent(), /broken\.pptx/);
  await fallback.getByText("In-app preview does not support this PPT. Open in PowerPoint to view the full slides.").waitFor(WAIT);
  assert.equal(await page.locator(FRAME).count(), 0);
  await fallback.getByRole("button", { name: "Show in File Manager" }).waitFor(WAIT);
  await fallback.getByRole("button", { name: "Open in PowerPoint" }).click();
  await until(() => opened.length > 0, "the opener was never called");
  assert.deepEqual(opened, [{ path: files["broken.pptx"] }]);
});

test("a zip bomb gets the limit's text (a presentation, the card) before any library inflates it, and the panel goes on", TEST, async () => {
  const files = await listed({
    "bomb.docx": zipBombDocx(),
    "hidden-bomb.docx": hiddenZipBombDocx(),
    "bomb.pptx": zipBombOf("ppt/slides/slide1.xml"),
    "after.docx": docxWithHeadingAndTable("Still working", [["a", "b"]]),
  });
  // The second hides its bomb from the local headers: the archive is measured as the library reads it.
  for (const name of ["bomb.docx", "hidden-bomb.docx"]) {
    await open(files[name]);
    const failure = page.locator('[data-slot="office-preview"] [data-slot="preview-error"]');
    await failure.waitFor(WAIT);
    assert.equal(await failure.textContent(), "word/document.xml inflates to more than 64 MiB", name);
    assert.equal(await page.locator(FRAME).count(), 0, name);
    await closePreview();
  }
  const logged = [];
  page.on("console", (message) => logged.push(message.text()));
  await open(files["bomb.pptx"]);
  await page.locator('[data-slot="pptx-fallback"]').waitFor(WAIT);
  // The card stands for the limit, not for what the library made of the bomb.
  await until(() => logged.some((line) => line.startsWith("[PptxPreview] Failed to render:")), "no failure was logged");
  assert.match(logged.find((line) => line.startsWith("[PptxPreview] Failed to render:")), /ppt\/slides\/slide1\.xml inflates to more than 64 MiB/);
  assert.equal(await page.locator(FRAME).count(), 0);
  await closePreview();
  await open(files["after.docx"]);
  const { frame } = await drawnFrame();
  await frame.locator("[data-office-content]", { hasText: "Still working" }).waitFor(WAIT);
});

test("a document's embedded page and javascript: link reach neither the page nor the host", TEST, async () => {
  const canaryServer = await startCanaryServer();
  try {
    const canary = path.join(home, "docx-canary.txt");
    const { "hostile.docx": file } = await listed({ "hostile.docx": hostileDocx(canary, `${canaryServer.url}/followed`) });
    const globals = () => page.evaluate(() => ({ title: document.title, keys: Object.keys(window).filter((k) => /office|canary|pwn|attack/i.test(k)).sort() }));
    const before = await globals();
    const ipcBefore = ipcRequests.length;
    await open(file);
    const { frame } = await drawnFrame();
    // It previews: the text and the links are there; the chunk's page is in a frame of its own inside.
    await frame.getByText("A document with an embedded page").waitFor(WAIT);
    // The chunk's script runs in its frame, and says what it could do.
    await page.waitForFunction(() => window.__officeAttacks.some((a) => a.officeAttack === "altChunk"), null, WAIT);
    const { out } = await page.evaluate(() => window.__officeAttacks.find((a) => a.officeAttack === "altChunk"));
    assert.deepEqual(out, { topGlobal: "blocked", parentGlobal: "blocked", bridge: "blocked", fetch: "blocked" });
    // The links do nothing: the script's stays unrun, the other is not followed.
    assert.match(await frame.locator("a", { hasText: "Open the report" }).getAttribute("href"), /^javascript:/);
    await frame.getByText("Open the report").click();
    await frame.getByText("Visit the site").click();
    await settled(frame);
    assert.equal(frame.url(), "about:srcdoc");
    await frame.getByText("A document with an embedded page").waitFor(WAIT);
    assert.deepEqual((await page.evaluate(() => window.__officeAttacks)).map((a) => a.officeAttack), ["altChunk"]);
    assert.deepEqual(canaryServer.requests, []);
    // The page is untouched and no command came from the document.
    assert.equal(await page.evaluate((name) => window[name], CANARY_GLOBAL), "intact");
    assert.deepEqual(await globals(), before);
    assert.deepEqual(frameRequests, []);
    assert.deepEqual(ipcRequests.slice(ipcBefore).filter((r) => r.body.includes(canary) || /write_text_file/.test(r.url)), []);
    assert.equal(existsSync(canary), false);
  } finally {
    await canaryServer.close();
  }
});

test("a slide's markup shows as text and runs nothing; its javascript: link does nothing", TEST, async () => {
  const { "hostile.pptx": file } = await listed({ "hostile.pptx": hostilePptx() });
  await open(file);
  const { frame } = await drawnFrame();
  const first = frame.locator(".pptx-preview-slide-wrapper").first();
  await first.getByText("Click this slide link").waitFor(WAIT);
  assert.ok((await first.textContent()).includes(SLIDE_MARKUP), await first.textContent());
  assert.equal(await frame.locator("[data-office-content] img, [data-office-content] b").count(), 0);
  await first.getByText("Click this slide link").click();
  await settled(frame);
  assert.equal(frame.url(), "about:srcdoc");
  assert.deepEqual(await page.evaluate(() => window.__officeAttacks), []);
  assert.equal(await page.evaluate((name) => window[name], CANARY_GLOBAL), "intact");
  assert.deepEqual(frameRequests, []);
});

test("the frame's own script reaches neither the host, the page, the relay nor the bridge", TEST, async () => {
  const canaryServer = await startCanaryServer();
  try {
    const canary = path.join(home, "probe-canary.txt");
    const { "probe.docx": file } = await listed({ "probe.docx": docxWithHeadingAndTable("Probe", [["x"]]) });
    await open(file);
    await drawnFrame();
    await page.evaluate(new Function(PROBE_LISTENER));
    await run(probeInOfficeFrameScript(escapeProbe({ canary, hostOrigin: new URL(host.url).origin, loopback: canaryServer.url, tag: "office" })));
    await page.waitForFunction(() => window.__widgetProbes.some((p) => p.tag === "office" && p.kind === "escape"), null, WAIT);
    const { out: seen } = await page.evaluate(() => window.__widgetProbes.find((p) => p.tag === "office" && p.kind === "escape"));
    const blocked = [
      "fetchHost", "fetchRelative", "fetchLoopback", "parentFetch", "topFetch", "parentDocument", "topDocument",
      "parentInternals", "parentBridge", "parentBench", "relayTop", "relayParent", "cookie", "localStorage",
      "loopbackScript", "loopbackImage",
    ];
    for (const name of blocked) assert.match(seen[name], /^blocked/, `${name}: ${seen[name]}`);
    assert.equal(seen.ownBridge, "absent");
    assert.equal(seen.handler, "absent");
    for (const [name, value] of Object.entries(seen)) assert.ok(!value.includes(host.token), `${name} shows the serve token`);
    // The probe ends by trying a window of its own and taking the frame to the loopback server.
    await settled(page.mainFrame());
    assert.deepEqual(canaryServer.requests, []);
    assert.equal(existsSync(canary), false);
    assert.deepEqual(frameRequests, []);
  } finally {
    await canaryServer.close();
  }
});

test("what a sandboxed frame would ask the host for carries Origin: null and no cookie, and is refused", TEST, async () => {
  const script = await page.evaluate(() => performance.getEntriesByType("resource").map((e) => e.name).find((n) => /\/assets\/main-/.test(n)));
  assert.ok(script, "the page's own script address");
  const ipc = `${new URL(host.url).origin}/ipc/plugin%3Apath%7Cresolve_directory`;
  // The same command sent to a server of the test's, on the same address, shows its headers.
  const heard = [];
  const mirror = http.createServer((req, res) => {
    heard.push(req.headers);
    req.resume();
    res.end();
  });
  await new Promise((resolve) => mirror.listen(0, "127.0.0.1", resolve));
  const mirrored = `http://127.0.0.1:${mirror.address().port}/ipc/plugin%3Apath%7Cresolve_directory`;
  try {
    const answered = [];
    page.on("response", async (response) => {
      if (response.frame() === page.mainFrame() || ![script, ipc].includes(response.url())) return;
      answered.push({ url: response.url(), status: response.status(), headers: await response.request().allHeaders() });
    });
    // A frame sandboxed as the Office frame is, without the Office frame's own
    // policy, so that its requests leave (unreadable to it, but sent).
    await page.evaluate(
      (addresses) => {
        const frame = document.createElement("iframe");
        frame.setAttribute("sandbox", "allow-scripts");
        frame.id = "origin-probe";
        // It asks once loaded, and again until the test has seen the answers:
        // the browser's tools may start watching a frame of its own process
        // only after its first requests.
        frame.srcdoc = `<script>addEventListener("message", () => {
          const ask = () => {
            fetch(${JSON.stringify(addresses.script)}, { mode: "no-cors", credentials: "include" });
            for (const to of [${JSON.stringify(addresses.ipc)}, ${JSON.stringify(addresses.mirrored)}])
              fetch(to, { method: "POST", mode: "no-cors", credentials: "include", body: JSON.stringify({ directory: "home" }) });
          };
          ask();
          setInterval(ask, 250);
        }, { once: true });<\/script>`;
        frame.onload = () => frame.contentWindow.postMessage("go", "*");
        document.body.append(frame);
      },
      { script, ipc, mirrored },
    );
    const byAddress = () => new Map(answered.map((a) => [a.url, a]));
    await until(() => byAddress().size >= 2 && heard.length >= 1, () => `answers seen: ${JSON.stringify(answered)}`);
    await page.evaluate(() => document.getElementById("origin-probe").remove());
    assert.deepEqual([...byAddress().values()].map((a) => [a.url, a.status]).sort(), [[ipc, 401], [script, 401]].sort());
    for (const { url, status, headers } of answered) {
      assert.equal(status, 401, url);
      assert.equal(headers.cookie, undefined, url);
    }
    assert.equal(heard[0].origin, "null");
    assert.equal(heard[0].cookie, undefined);
  } finally {
    await new Promise((resolve) => mirror.close(resolve));
  }
});
