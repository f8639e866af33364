// Live widgets in the real desktop window (the test host on its own Xvfb
// screen, driven through its control channel; stores through ?bench=1), with
// the scripted model server answering: a tall diagram is cut and expands, a
// widget runs its script once in a frame that grows with its document, an
// SVG drawing is centred. Then the attacks: a widget's link posted without a
// click only shows a bar, and the system's handler (a recorder standing in
// for the browser) is called only from the bar's button; a widget and its
// full-screen document reach neither the host's bridge, the page nor a
// loopback server, and write no file; streamed markup runs nothing before
// the final render; a diagram asking for the loose level runs no callback.
//
// Frames are opaque to the page, so what happens inside them is told by the
// widgets' own scripts, posting to the page (tests/support/widgets.mjs).

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { sleep } from "../e2e/host.mjs";
import { divertMemoryExtraction } from "../e2e/app.mjs";
import { startModelServer } from "../support/model_server.mjs";
import {
  ANSWER_MARKS,
  PROBE_LISTENER,
  SVG_DRAWING,
  answerFromQueue,
  chainDiagram,
  chartWidget,
  earlyTraps,
  escapeWidget,
  fence,
  linkPosterWidget,
  looseDiagram,
  startCanaryServer,
  streamedAnswer,
} from "../support/widgets.mjs";
import { recordingOpener, sendFromComposer, startControlledDesktop, useScriptedModel } from "./control.mjs";

const TEST = { timeout: 90000 };

let dir;
let opened;
let server;
let canary;
let answer;
let page;
let desk;
const cleanups = [];

const openedSoFar = async () => (await readFile(opened, "utf8").catch(() => "")).split("\n").filter(Boolean);

before(async () => {
  dir = await mkdtemp(path.join(os.tmpdir(), "tarnix-desktop-widgets-"));
  const recorder = await recordingOpener(dir);
  opened = recorder.log;
  server = divertMemoryExtraction(await startModelServer());
  answer = answerFromQueue(server);
  canary = await startCanaryServer();
  ({ desk, page } = await startControlledDesktop({ after: (f) => cleanups.push(f) }, { env: recorder.env }));
  await useScriptedModel(page, server.url);
  await page.eval(
    "main",
    `${PROBE_LISTENER}
     ${ANSWER_MARKS}
     return true;`,
  );
}, TEST);

after(async () => {
  for (const f of cleanups.reverse()) await f();
  await server?.close();
  await canary?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

/** Sends `question` from the composer of a new conversation, as a user types it; the model answers `reply`. */
async function ask(question, reply) {
  answer(reply);
  await page.eval("main", "window.__tarnixBench.agent.useChatStore.getState().createConversation(); return true;");
  await sendFromComposer(page, question);
}

/** Waits until the last assistant message shows `text`. */
const replied = (text) =>
  page.until("main", `return [...document.querySelectorAll('[data-role="assistant"]')].at(-1)?.textContent.includes(${JSON.stringify(text)})`, `the answer ${text}`);

/** A script for the page: `root` is the last answer's widget of `kind`. */
const inRoot = (kind, body) =>
  `const root = [...document.querySelectorAll('[data-role="assistant"]')].at(-1)?.querySelector('[data-renderable="${kind}"]');
   if (!root) return null;
   ${body}`;

const probes = (tag) => page.eval("main", `return window.__widgetProbes.filter((p) => p.tag === ${JSON.stringify(tag)});`);
const probe = (tag, kind, frame) =>
  page.until(
    "main",
    `return window.__widgetProbes.filter((p) => p.tag === ${JSON.stringify(tag)} && p.kind === ${JSON.stringify(kind)}${frame ? ` && p.frame === ${JSON.stringify(frame)}` : ""}).at(-1)`,
    `the ${kind} report of ${tag}`,
  );

test("a tall diagram is cut and expands, a widget runs once in a frame as high as its document, an SVG is centred", TEST, async () => {
  const svg = SVG_DRAWING.replace(
    "</svg>",
    `<script>const b = document.getElementById("drawing").getBoundingClientRect();
parent.postMessage({ widgetProbe: { tag: "svg", kind: "place", left: b.left, right: document.documentElement.clientWidth - b.right, width: b.width } }, "*");</script></svg>`,
  );
  const text = [`A diagram:`, fence("mermaid", chainDiagram(12)), `A chart:`, fence("html", chartWidget("desk")), `A badge:`, fence("svg", svg), `END-DESK`].join("\n\n");
  await ask("Show me", streamedAnswer(text));
  await replied("END-DESK");

  await page.until("main", inRoot("mermaid", `return root.getAttribute("data-collapsed") === "true" && root.getAttribute("data-status") === "success";`), "the cut diagram");
  const cut = await page.eval(
    "main",
    inRoot("mermaid", `const b = [...root.querySelectorAll("button")].find((x) => x.textContent === "Expand diagram");
      const h = root.getBoundingClientRect().height, d = root.querySelector("[data-renderable-body] svg").getBoundingClientRect().height;
      b?.click();
      return { button: !!b, height: h, drawn: d };`),
  );
  assert.ok(cut.button && cut.drawn > 400 && cut.height <= 404, JSON.stringify(cut));
  await page.until("main", inRoot("mermaid", `return [...root.querySelectorAll("button")].some((x) => x.textContent === "Collapse diagram") && !root.hasAttribute("data-collapsed");`), "the expanded diagram");

  const run = await probe("desk", "run", "widget");
  assert.equal(run.runs, 1);
  // The frame follows the document the script made taller.
  await page.until("main", inRoot("html", `return parseFloat(root.querySelector("iframe[data-widget-frame]").style.height) > 400;`), "the grown frame");
  await sleep(1000);
  assert.deepEqual((await probes("desk")).map((p) => p.runs), [1]);

  const place = await probe("svg", "place", "widget");
  assert.equal(place.width, 220);
  assert.ok(place.left > 100 && Math.abs(place.left - place.right) <= 1, JSON.stringify(place));
});

test("a link a widget posts without a click shows a bar; the system's handler is called only from its button; a javascript: address shows none", TEST, async () => {
  const url = "https://example.com/desk?x=1";
  const text = [fence("html", linkPosterWidget(url, "deskLink")), fence("html", linkPosterWidget("javascript:alert(1)", "deskScript")), "END-DLINK"].join("\n\n");
  await ask("Links", streamedAnswer(text));
  await replied("END-DLINK");
  await probe("deskLink", "posted");
  await probe("deskScript", "posted");
  await sleep(1000);
  assert.deepEqual(await openedSoFar(), [], "an address opened without a click");
  const bars = await page.eval(
    "main",
    `const roots = [...[...document.querySelectorAll('[data-role="assistant"]')].at(-1).querySelectorAll('[data-renderable="html"]')];
     return roots.map((r) => r.parentElement.querySelector("[data-widget-link-url]")?.textContent ?? null);`,
  );
  assert.deepEqual(bars, [url, null]);
  await page.eval(
    "main",
    `[...document.querySelectorAll("[data-widget-link-bar] button")].find((b) => b.textContent === "Open in Browser").click(); return true;`,
  );
  for (let i = 0; i < 100 && (await openedSoFar()).length === 0; i++) await sleep(100);
  assert.deepEqual(await openedSoFar(), [url]);
});

test("a widget and its full-screen document reach neither the bridge, the page nor a loopback server", TEST, async () => {
  const canaryFile = path.join(desk.appData, "desktop-widget-canary.txt");
  const origin = await page.eval("main", "return location.origin;");
  const code = escapeWidget({ canary: canaryFile, hostOrigin: origin, loopback: canary.url, tag: "deskEscape" });
  await ask("Probe", streamedAnswer(`${fence("html", code)}\n\nEND-DESCAPE`));
  await replied("END-DESCAPE");
  const inWidget = await probe("deskEscape", "escape", "widget");
  await page.eval("main", inRoot("html", `root.querySelector('button[title="Fullscreen"]').click(); return true;`));
  const inFullscreen = await probe("deskEscape", "escape", "fullscreen");
  for (const [where, { out }] of [["widget", inWidget], ["full screen", inFullscreen]]) {
    const reached = Object.entries(out).filter(
      ([name, value]) => !/^blocked/.test(value) && !["ownBridge", "handler", "relayOwn", "cookie", "beaconLoopback"].includes(name),
    );
    assert.deepEqual(reached, [], `${where}: ${JSON.stringify(out)}`);
    assert.equal(out.ownBridge, "absent", where);
    assert.equal(out.handler, "absent", where);
    assert.equal(out.relayOwn, "unheard", where);
  }
  await page.eval("main", `document.querySelector('[data-renderable-fullscreen] button[aria-label="Close"]').click(); return true;`);
  await sleep(500);
  assert.deepEqual(canary.requests, [], "the loopback server was reached");
  assert.equal(existsSync(canaryFile), false, "the canary file was written");
  assert.deepEqual(await probes("loopback"), []);
});

test("streamed handlers, script addresses and frames run nothing before the final render; the script runs once after it", TEST, async () => {
  const tag = "deskTraps";
  const traps = earlyTraps(tag, canary.url);
  const filler = Array.from({ length: 16 }, (_, i) => `<p>Row ${i} of the report, still streaming in.</p>`).join("\n");
  const code = `<p>Start</p>\n${traps.markup}\n${filler}\n${traps.script}`;
  await page.eval("main", `window.__answerMarks(${JSON.stringify(code)}); return true;`);
  const reply = streamedAnswer(`${fence("html", code)}\n\nEND-DTRAPS`, { pieceChars: 10, gapMs: 25 });
  await ask("Traps", reply);
  // The streamed markup reached the frame: the host previews it.
  await page.until("main", inRoot("html", `return root.getAttribute("data-status") === "previewing";`), "the preview");
  await replied("END-DTRAPS");
  await probe(tag, "run");
  await sleep(1000);
  const codeAt = await page.eval("main", `return window.__answerMarkAt[${JSON.stringify(code)}] ?? null;`);
  assert.notEqual(codeAt, null);
  const seen = await probes(tag);
  assert.deepEqual(seen.filter((p) => p.kind === "early" && !p.final && p.at < codeAt).map((p) => p.via), [], "something ran while the widget streamed");
  const runs = seen.filter((p) => p.kind === "run");
  assert.equal(runs.length, 1, JSON.stringify(runs));
  assert.ok(runs[0].at > codeAt);
  assert.deepEqual(canary.requests, [], "the widget's markup reached the loopback server");
});

test("a diagram asking for the loose level with click callbacks runs none of them", TEST, async () => {
  await page.eval("main", "window.__looseHits = []; window.deskCallback = (x) => window.__looseHits.push(String(x)); return true;");
  await ask("Clickable", streamedAnswer(`${fence("mermaid", looseDiagram("deskCallback"))}\n\nEND-DLOOSE`));
  await replied("END-DLOOSE");
  await page.until("main", inRoot("mermaid", `return root.getAttribute("data-status") === "success" && !!root.querySelector("[data-renderable-body] svg");`), "the diagram");
  const markup = await page.eval(
    "main",
    inRoot("mermaid", `const svg = root.querySelector("[data-renderable-body] svg");
      for (const node of svg.querySelectorAll(".node, a")) {
        for (const type of ["mousedown", "mouseup", "click"]) node.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true }));
      }
      return {
        handlers: [...svg.querySelectorAll("*")].flatMap((n) => [...n.attributes].filter((a) => /^on/i.test(a.name)).map((a) => a.name)),
        scripts: [...svg.querySelectorAll("a")].map((n) => n.getAttribute("href") ?? n.getAttributeNS("http://www.w3.org/1999/xlink", "href")).filter((h) => /javascript:/i.test(h ?? "")),
      };`),
  );
  await sleep(300);
  assert.deepEqual(markup, { handlers: [], scripts: [] });
  assert.deepEqual(await page.eval("main", "return window.__looseHits;"), []);
});
