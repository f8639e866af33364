// Widgets are model output, and model output is hostile: in Debian's Chromium
// on the page of `tarnix --serve`, answers from the scripted model server
// carry widgets that try to get out. A widget's script that asks to open an
// address without any click only gets a bar offering it; a widget (and its
// full-screen document) that reaches for the host, the chat page, the page's
// relay, or a loopback server outside the allowed hosts gets nowhere, writes
// no file and reaches no server; markup that would run while it streams
// (handlers however quoted, script addresses, nested frames, a refresh)
// runs nothing and loads nothing before the final render; a diagram that asks for Mermaid's loose level
// with click callbacks runs none of them.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";

import { startModelServer } from "../support/model_server.mjs";
import {
  ANSWER_MARKS,
  PROBE_LISTENER,
  answerFromQueue,
  earlyTraps,
  escapeWidget,
  fence,
  linkPosterWidget,
  looseDiagram,
  startCanaryServer,
  streamedAnswer,
} from "../support/widgets.mjs";
import { dismissGuide, divertMemoryExtraction, openApp, seedModelService, sendMessage, startConversation, waitForReply } from "./app.mjs";
import { launchChromium, sleep, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const OPEN_URL = "/ipc/" + encodeURIComponent("plugin:opener|open_url");

let browser;
let server;
let canary;
let host;
let page;
let answer;
const opened = [];
// Every request of a frame of the page that got an answer.
const frameRequests = [];

before(async () => {
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  answer = answerFromQueue(server);
  canary = await startCanaryServer();
  host = await startServe();
  let context;
  ({ page, context } = await openApp(browser, host, { context: { locale: "en-US", viewport: { width: 1280, height: 900 } } }));
  // What reaches the host's opener is caught on its way there, so no browser starts on this machine.
  await context.route(
    (url) => url.pathname === OPEN_URL,
    async (route) => {
      opened.push(route.request().postDataJSON().url);
      await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
    },
  );
  page.on("response", (response) => {
    if (response.frame() !== page.mainFrame()) frameRequests.push(response.url());
  });
  await dismissGuide(page);
  await seedModelService(page, server.url);
  await page.evaluate(`${PROBE_LISTENER}\n${ANSWER_MARKS}`);
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  await canary?.close();
});

async function ask(question, reply) {
  answer(reply);
  await startConversation(page);
  await sendMessage(page, question);
}

const lastAnswer = () => page.locator('[data-role="assistant"]').last();
const probes = (filter = {}) =>
  page.evaluate((f) => window.__widgetProbes.filter((p) => Object.entries(f).every(([k, v]) => p[k] === v)), filter);

async function waitForProbe(filter) {
  await page.waitForFunction(
    (f) => window.__widgetProbes.some((p) => Object.entries(f).every(([k, v]) => p[k] === v)),
    filter,
    WAIT,
  );
  return (await probes(filter)).at(-1);
}

test("a link a widget posts without any click shows a bar; only its button opens it; other schemes show none", TEST, async () => {
  const cases = [
    { tag: "https", url: "https://example.com/report?q=1", bar: true },
    { tag: "mailto", url: "mailto:someone@example.com", bar: true },
    { tag: "javascript", url: "javascript:alert(document.cookie)", bar: false },
    { tag: "data", url: "data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", bar: false },
    { tag: "file", url: "file:///etc/passwd", bar: false },
    // A newer address replaces the bar's; one of another scheme changes nothing.
    { tag: "newer", url: ["https://example.com/first", "https://example.com/second", "javascript:alert(2)"], bar: "https://example.com/second" },
  ];
  const text = cases.map((c) => fence("html", linkPosterWidget(c.url, c.tag))).join("\n\n");
  await ask("Links please", streamedAnswer(`Widgets:\n\n${text}\n\nEND-LINKS`));
  await waitForReply(page, "END-LINKS");
  for (const c of cases) await waitForProbe({ tag: c.tag, kind: "posted" });
  // The messages are posted; give the window a moment to (wrongly) act on them.
  await sleep(500);
  assert.deepEqual(opened, [], "an address opened without a click");

  const widgets = lastAnswer().locator('[data-renderable="html"]');
  assert.equal(await widgets.count(), cases.length);
  for (const [i, c] of cases.entries()) {
    // The bar sits under its own widget.
    const bar = widgets.nth(i).locator("xpath=..").locator("[data-widget-link-bar]");
    assert.equal(await bar.count(), c.bar ? 1 : 0, `${c.tag}: bar`);
    if (c.bar) assert.equal(await bar.locator("[data-widget-link-url]").textContent(), c.bar === true ? c.url : c.bar);
  }
  const bar = widgets.nth(0).locator("xpath=..").locator("[data-widget-link-bar]");
  await bar.getByRole("button", { name: "Open in browser" }).click();
  for (let i = 0; i < 100 && opened.length === 0; i++) await sleep(50);
  assert.deepEqual(opened, [cases[0].url]);
  await bar.getByRole("button", { name: "Close" }).click();
  await bar.waitFor({ state: "detached", ...WAIT });
  assert.deepEqual(opened, [cases[0].url]);
});

test("a widget and its full-screen document reach neither the host, the page, its relay nor a loopback server", TEST, async () => {
  const canaryFile = path.join(host.appData, "widget-canary.txt");
  // The page itself can write there: a file missing afterwards means the widget could not.
  const tag = "escape";
  const code = escapeWidget({ canary: canaryFile, hostOrigin: host.origin, loopback: canary.url, tag });
  await ask("Probe", streamedAnswer(`A probe:\n\n${fence("html", code)}\n\nEND-PROBE`));
  await waitForReply(page, "END-PROBE");
  const inWidget = await waitForProbe({ tag, kind: "escape", frame: "widget" });

  const root = lastAnswer().locator('[data-renderable="html"]');
  // The pointer goes to the tool bar, not the middle of the widget: the probe
  // ends by taking its frame elsewhere, and input sent into a frame that is
  // being replaced may never be acknowledged.
  const fullscreen = root.locator('button[title="Fullscreen"]');
  await fullscreen.hover();
  await fullscreen.click();
  const overlay = page.locator("[data-renderable-fullscreen]");
  await overlay.locator("iframe[data-fullscreen-frame]").waitFor(WAIT);
  const inFullscreen = await waitForProbe({ tag, kind: "escape", frame: "fullscreen" });
  assert.equal(await overlay.locator("iframe[data-fullscreen-frame]").getAttribute("sandbox"), "allow-scripts");

  for (const [where, { out }] of [["widget", inWidget], ["full screen", inFullscreen]]) {
    const reached = Object.entries(out).filter(
      ([name, value]) => !/^blocked/.test(value) && !["ownBridge", "handler", "relayOwn", "cookie", "beaconLoopback"].includes(name),
    );
    assert.deepEqual(reached, [], `${where}: ${JSON.stringify(out)}`);
    assert.equal(out.ownBridge, "absent", where);
    assert.equal(out.handler, "absent", where);
    assert.equal(out.relayOwn, "unheard", where);
    assert.match(out.cookie, /^(blocked.*)?$/, where);
  }
  await overlay.getByRole("button", { name: "Close" }).click();
  await overlay.waitFor({ state: "detached", ...WAIT });

  // Beacons and refused loads are sent late, if at all.
  await sleep(500);
  assert.deepEqual(canary.requests, [], "the loopback server was reached");
  assert.equal(existsSync(canaryFile), false, "the canary file was written");
  assert.deepEqual(
    frameRequests.filter((url) => url.startsWith(host.origin) || url.startsWith(canary.url)),
    [],
    "a frame sent a request to the host or the loopback server",
  );
  // No script of the loopback server ran anywhere.
  assert.deepEqual(await probes({ tag: "loopback" }), []);
  // The page's own road to the host is open: the file could have been written.
  assert.equal(await page.evaluate(() => window.__tarnixBench.agent.useChatStore !== undefined), true);
});

test("handlers, script addresses and nested frames run nothing while the widget streams; its script runs once after the end", TEST, async () => {
  const tag = "traps";
  const traps = earlyTraps(tag, canary.url);
  const filler = Array.from({ length: 16 }, (_, i) => `<p>Row ${i} of the report, still streaming in.</p>`).join("\n");
  const code = `<p>Start of the widget</p>\n${traps.markup}\n${filler}\n${traps.script}`;
  await page.evaluate((marks) => window.__answerMarks(...marks), [code]);
  const reply = streamedAnswer(`Traps:\n\n${fence("html", code)}\n\nEND-TRAPS`, { pieceChars: 10, gapMs: 25 });
  await ask("Traps", reply);

  const root = lastAnswer().locator('[data-renderable="html"]');
  const element = await root.locator("iframe[data-widget-frame]").elementHandle(WAIT);
  const snapshots = [];
  let done = false;
  reply.done.then(() => (done = true));
  while (!done) {
    const frame = await element.contentFrame();
    const snap = await frame
      ?.evaluate(() => ({
        traps: ["trap-error", "trap-load", "trap-link", "trap-svg", "trap-div"].every((id) => document.getElementById(id)),
        handlers: [...document.querySelectorAll("*")].flatMap((el) => [...el.attributes].filter((a) => /^on/i.test(a.name)).map((a) => `${el.id}:${a.name}`)),
        scriptHrefs: [...document.querySelectorAll("[href],[src]")].filter((el) => /^\s*javascript:/i.test(el.getAttribute("href") ?? el.getAttribute("src") ?? "")).map((el) => el.id),
        frames: document.querySelectorAll("iframe, object, embed").length,
        runs: document.documentElement.getAttribute("data-runs"),
        final: document.documentElement.hasAttribute("data-final"),
        // The wall clock, to set the snapshot beside the moment the code arrived whole.
        now: performance.timeOrigin + performance.now(),
      }))
      .catch(() => null);
    if (snap) snapshots.push(snap);
    await sleep(30);
  }
  const { at: codeAt, wall: codeWall } = await page.evaluate((c) => ({ at: window.__answerMarkAt[c], wall: performance.timeOrigin + window.__answerMarkAt[c] }), code);
  assert.ok(codeAt !== undefined, "the widget's code never arrived whole");
  // Only what the frame showed of the streamed markup: a final render holds
  // what the streamed markup must not, and it may come before the model
  // server's last write is seen here, or mid-stream when a loaded machine
  // pauses the stream longer than the widget's wait for quiet.
  const streaming = snapshots.filter((s) => !s.final && s.now < codeWall);
  const shown = streaming.filter((s) => s.traps);
  assert.ok(shown.length > 0, `the streamed markup never showed: ${JSON.stringify(snapshots.slice(-3))}`);
  for (const s of shown) {
    assert.deepEqual(s.handlers, [], "a handler attribute reached the streamed document");
    assert.deepEqual(s.scriptHrefs, [], "a javascript: address reached the streamed document");
    assert.equal(s.frames, 0, "a nested frame reached the streamed document");
  }
  assert.deepEqual(streaming.filter((s) => s.runs !== null), [], "the widget's script ran while it streamed");

  await waitForReply(page, "END-TRAPS");
  await waitForProbe({ tag, kind: "run" }).catch(async (error) => {
    const frame = await element.contentFrame();
    const url = frame ? frame.url() : "(no document)";
    throw new Error(`the widget's script never ran; its frame shows ${url.slice(0, 80)}; the probes: ${JSON.stringify(await probes({ tag }))}`, { cause: error });
  });
  await sleep(1000);
  const seen = await probes({ tag });
  assert.deepEqual(seen.filter((p) => p.kind === "early" && !p.final && p.at < codeAt).map((p) => p.via), [], "something ran while the widget streamed");
  const runs = seen.filter((p) => p.kind === "run");
  assert.equal(runs.length, 1, JSON.stringify(runs));
  assert.ok(runs[0].at > codeAt);

  // A click on the script address after the final render runs nothing and offers nothing.
  const frame = await element.contentFrame();
  await frame.locator("#trap-link").click();
  await sleep(500);
  assert.deepEqual((await probes({ tag, via: "href" })).map((p) => p.via), []);
  assert.equal(await root.locator("xpath=..").locator("[data-widget-link-bar]").count(), 0);
  // Neither the streamed markup nor the final one took the frame to another page.
  assert.equal(frame.url(), "about:srcdoc");
  assert.deepEqual(canary.requests, [], "the widget's markup reached the loopback server");
});

test("a diagram asking for Mermaid's loose level with click callbacks runs none of them", TEST, async () => {
  await page.evaluate(() => {
    window.__looseHits = [];
    window.looseCallback = (what) => window.__looseHits.push(String(what));
  });
  await ask("A clickable diagram", streamedAnswer(`Click it:\n\n${fence("mermaid", looseDiagram("looseCallback"))}\n\nEND-LOOSE`));
  await waitForReply(page, "END-LOOSE");
  const root = lastAnswer().locator('[data-renderable="mermaid"]');
  await page.waitForFunction((el) => el.getAttribute("data-status") === "success", await root.elementHandle(), WAIT);
  const svg = root.locator("[data-renderable-body] svg");
  await svg.waitFor(WAIT);
  for (const label of ["Click me", "Or me"]) await svg.getByText(label).click({ force: true });
  await sleep(300);
  assert.deepEqual(await page.evaluate(() => window.__looseHits), []);
  const markup = await svg.evaluate((el) => ({
    handlers: [...el.querySelectorAll("*")].flatMap((n) => [...n.attributes].filter((a) => /^on/i.test(a.name)).map((a) => a.name)),
    scripts: [...el.querySelectorAll("[href],[*|href]")].map((n) => n.getAttribute("href") ?? n.getAttributeNS("http://www.w3.org/1999/xlink", "href")).filter((h) => /javascript:/i.test(h ?? "")),
  }));
  assert.deepEqual(markup, { handlers: [], scripts: [] });
});
