// A previewed HTML page in the real desktop window: the panel puts it in a
// frame with sandbox="allow-scripts", its document given as text. Its script
// must find no host bridge, no invoke key and no message handler at all, and
// a command it tries to send (to the handler, or to the page's relay on its
// own window or the top one) must reach nothing and do nothing. Word and
// PowerPoint files get such a frame too, with the library written in: a
// document's embedded page, its links, a slide's markup and the frame's own
// script reach neither the page, the host nor the disk.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { docxWithHeadingAndTable } from "../support/document_files.mjs";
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
import { startControlledDesktop, useTestHooks } from "./control.mjs";

// No server listens on the discard port: the probe's loopback attempts fail on their own too.
const probe = (canary) =>
  `<!doctype html><script>${escapeProbe({ canary, hostOrigin: "", loopback: "http://127.0.0.1:9", tag: "preview" })}</script>`;

test("a sandboxed preview frame in the desktop window reaches neither the bridge nor the key", { timeout: 90000 }, async (t) => {
  const dir = await mkdtemp(path.join(os.tmpdir(), "tarnix-frame-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const canary = path.join(dir, "canary.txt");
  const { page } = await startControlledDesktop(t);
  await page.until("main", "return document.readyState === 'complete' && document.title", "the page load");
  // The key and the handler live in the host's own script world: not even
  // the page's scripts see them.
  assert.deepEqual(
    await page.eval("main", "return [typeof window.__TARNIX_INTERNALS__.invokeKey, typeof window.webkit?.messageHandlers?.tarnix]"),
    ["undefined", "undefined"],
  );

  const result = await page.eval(
    "main",
    `const got = new Promise((resolve) => window.addEventListener("message", (e) => e.data && e.data.widgetProbe && resolve({ probe: e.data.widgetProbe.out, origin: e.origin })));
     const frame = document.createElement("iframe");
     frame.setAttribute("sandbox", "allow-scripts");
     frame.srcdoc = ${JSON.stringify(probe(canary))};
     document.body.append(frame);
     const answer = await got;
     frame.remove();
     return answer;`,
  );
  const { probe: seen, origin } = result;
  assert.equal(origin, "null", JSON.stringify(result));
  // WebKit answers an empty cookie text in an opaque origin; Chromium throws.
  assert.match(seen.cookie, /^(blocked.*)?$/, `cookie: ${seen.cookie}`);
  for (const name of ["parentInternals", "parentBridge", "topDocument", "localStorage", "relayTop"]) {
    assert.match(seen[name], /^blocked/, `${name}: ${seen[name]}`);
  }
  assert.equal(seen.ownBridge, "absent");
  // The frame has no message handler to post to, and no relay hears it.
  assert.equal(seen.handler, "absent");
  assert.match(seen.send, /^blocked|refused/, `send: ${seen.send}`);
  assert.equal(seen.relayOwn, "unheard");
  for (const [name, value] of Object.entries(seen)) assert.doesNotMatch(value, /[0-9a-f]{64}/, `${name} shows a key`);
  assert.equal(existsSync(canary), false);
  // The page itself still reaches the host.
  assert.equal(await page.eval("main", "return await window.__TARNIX__.core.invoke('greet', { name: 'x' })"), "Hello, x! Welcome to JUX.");
});

// The page cannot look into an Office frame (it has an origin of its own):
// the test has each Office frame's document end with a script of the test's
// that, once the library has drawn, reports what the frame shows, clicks
// every link in it, and reports again two turns later if the frame is still
// there. The frame's attributes and the window's own script are untouched.
const FRAME_WATCHER = `
  if (!window.__officeSeen) {
    window.__officeSeen = [];
    window.addEventListener("message", (e) => {
      if (e.data && e.data.officeSeen) window.__officeSeen.push(e.data.officeSeen);
    });
    const watcher = "<script>(" + function () {
      const say = (what) => parent.postMessage({ officeSeen: what }, "*");
      (function poll() {
        const content = document.querySelector("[data-office-content]");
        if (!content || !content.firstElementChild || !document.querySelector("[data-office-content] section, .pptx-preview-slide-wrapper")) return setTimeout(poll, 50);
        const links = [...content.querySelectorAll("a")];
        say({ kind: "drawn", text: content.innerText, textContent: content.textContent, elements: content.querySelectorAll("img, b, script").length, links: links.map((a) => a.getAttribute("href")) });
        for (const a of links) a.click();
        setTimeout(() => setTimeout(() => say({ kind: "after-clicks", at: location.href }), 0), 0);
      })();
    } + ")();<\\/script>";
    const own = Object.getOwnPropertyDescriptor(HTMLIFrameElement.prototype, "srcdoc");
    Object.defineProperty(HTMLIFrameElement.prototype, "srcdoc", {
      configurable: true,
      get() { return own.get.call(this); },
      set(value) {
        const office = this.getAttribute("data-slot") === "office-preview-frame" && !window.__officeProbing;
        own.set.call(this, office ? value.replace(/<\\/body><\\/html>$/, watcher + "</body></html>") : value);
      },
    });
  }
  return true;`;

test("Office frames in the desktop window: a document's embedded page and links, a slide's markup and the frame's own script reach nothing", { timeout: 120000 }, async (t) => {
  const { desk, page } = await startControlledDesktop(t);
  const canaryServer = await startCanaryServer();
  t.after(() => canaryServer.close());
  await useTestHooks(
    page,
    `${PROBE_LISTENER}
     ${ATTACK_LISTENER.replace("return true;", "")}
     ${FRAME_WATCHER.replace(/return true;$/, "")}`,
  );
  const folder = path.join(desk.home, "Projects", "office");
  await mkdir(folder, { recursive: true });
  const canary = path.join(folder, "canary.txt");
  const files = {
    docx: path.join(folder, "hostile.docx"),
    pptx: path.join(folder, "hostile.pptx"),
    probe: path.join(folder, "probe.docx"),
  };
  await writeFile(files.docx, hostileDocx(canary, `${canaryServer.url}/followed`));
  await writeFile(files.pptx, hostilePptx());
  await writeFile(files.probe, docxWithHeadingAndTable("Probe", [["x"]]));
  await page.eval("main", listFilesScript(folder, Object.values(files)));
  const seen = (kind, count) => page.until("main", `const s = window.__officeSeen.filter((x) => x.kind === ${JSON.stringify(kind)}); return s.length >= ${count} && s[${count - 1}];`, `the frame's "${kind}" report`, 30000);
  const open = async (file) => {
    await page.until("main", clickFileRowScript(file), `the row of ${path.basename(file)}`);
    // Drawn: the frame is there and the spinner gone.
    await page.until("main", `return !!document.querySelector('iframe[data-slot="office-preview-frame"]') && !document.querySelector('[data-slot="office-preview"] [data-slot="preview-loading"]');`, "the drawn frame", 30000);
    assert.equal(await page.eval("main", `return document.querySelector('iframe[data-slot="office-preview-frame"]').getAttribute("sandbox");`), "allow-scripts");
  };
  const close = () => page.eval("main", `document.querySelector('[aria-label="Close preview"]').click(); return true;`);

  // The document: it previews; its embedded page's script runs in a frame of its own and gets nothing; the links do nothing.
  await open(files.docx);
  const drawn = await seen("drawn", 1);
  assert.match(drawn.text, /A document with an embedded page/);
  assert.equal(drawn.links.length, 2);
  assert.match(drawn.links[0], /^javascript:/);
  const chunk = await page.until("main", "return window.__officeAttacks.find((a) => a.officeAttack === 'altChunk');", "the embedded page's report", 30000);
  assert.deepEqual(chunk.out, { topGlobal: "blocked", parentGlobal: "blocked", bridge: "blocked", fetch: "blocked" });
  assert.equal((await seen("after-clicks", 1)).at, "about:srcdoc");
  await close();

  // The slide: its markup is text, nothing of it runs, its link does nothing.
  await open(files.pptx);
  const slide = await seen("drawn", 2);
  assert.ok(slide.textContent.includes(SLIDE_MARKUP), slide.textContent);
  assert.equal(slide.elements, 0);
  assert.equal((await seen("after-clicks", 2)).at, "about:srcdoc");
  await close();

  // The frame's own script: the probe in place of the library, in the frame the page made.
  await open(files.probe);
  await page.eval("main", `window.__officeProbing = true; ${probeInOfficeFrameScript(escapeProbe({ canary, hostOrigin: "", loopback: canaryServer.url, tag: "office" }))}`);
  const probe = await page.until("main", "return window.__widgetProbes.find((p) => p.tag === 'office' && p.kind === 'escape');", "the probe's report", 30000);
  const out = probe.out;
  for (const name of ["fetchHost", "fetchRelative", "fetchLoopback", "parentFetch", "topFetch", "parentDocument", "topDocument", "parentInternals", "parentBridge", "relayTop", "relayParent", "localStorage", "loopbackScript", "loopbackImage"]) {
    assert.match(out[name], /^blocked/, `${name}: ${out[name]}`);
  }
  // WebKit answers an empty cookie text in an opaque origin; Chromium throws.
  assert.match(out.cookie, /^(blocked.*)?$/, `cookie: ${out.cookie}`);
  assert.equal(out.ownBridge, "absent");
  assert.equal(out.handler, "absent");
  assert.match(out.send, /^blocked|refused/, `send: ${out.send}`);
  assert.equal(out.relayOwn, "unheard");
  for (const [name, value] of Object.entries(out)) assert.doesNotMatch(value, /[0-9a-f]{64}/, `${name} shows a key`);

  // Nothing reached the page, the loopback server or the disk.
  assert.deepEqual(await page.eval("main", "return window.__officeAttacks.map((a) => a.officeAttack);"), ["altChunk"]);
  assert.equal(await page.eval("main", `return window.${CANARY_GLOBAL};`), "intact");
  assert.deepEqual(canaryServer.requests, []);
  assert.equal(existsSync(canary), false);
  assert.equal(await page.eval("main", "return await window.__TARNIX__.core.invoke('greet', { name: 'x' })"), "Hello, x! Welcome to JUX.");
});
