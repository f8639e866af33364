// Live widgets in a new user's chat: Debian's Chromium on the page of
// `tarnix --serve`, answers from the scripted model server (Anthropic's wire
// format) streamed in small pieces with small gaps. A tall Mermaid diagram
// is cut and expands, an invalid one falls back to its source only after the
// stream has been quiet for a while, an HTML widget shows its skeleton, then
// its markup (a canvas as a placeholder) and runs its script once, after the
// end, in a frame as high as its document (up to a cap); an SVG drawing is
// centred; a diagram is copied and downloaded.
//
// With TARNIX_SHOTS_DIR set, each stage leaves a screenshot there.

import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { startModelServer } from "../support/model_server.mjs";
import {
  ANSWER_MARKS,
  INVALID_DIAGRAM,
  PROBE_LISTENER,
  SVG_DRAWING,
  answerFromQueue,
  chainDiagram,
  chartWidget,
  fence,
  runCounter,
  streamedAnswer,
  tallWidget,
} from "../support/widgets.mjs";
import { dismissGuide, divertMemoryExtraction, openApp, seedModelService, sendMessage, startConversation, waitForReply } from "./app.mjs";
import { launchChromium, sleep, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const SHOTS = process.env.TARNIX_SHOTS_DIR;

let browser;
let server;
let host;
let page;
let answer;
let scratch;

before(async () => {
  scratch = await mkdtemp(path.join(tmpdir(), "tarnix-widgets-"));
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  answer = answerFromQueue(server);
  host = await startServe();
  ({ page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1280, height: 900 } },
    setup: (context) => context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: host.origin }),
  }));
  await dismissGuide(page);
  await seedModelService(page, server.url);
  await page.evaluate(`${PROBE_LISTENER}\n${ANSWER_MARKS}`);
  if (SHOTS) await mkdir(SHOTS, { recursive: true });
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

/** A screenshot of `target` (the page, or one widget) when TARNIX_SHOTS_DIR asks for them. */
async function shot(name, target = page) {
  if (SHOTS) await target.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

/** Sends `question` in a new conversation; the model answers `reply`. */
async function ask(question, reply) {
  answer(reply);
  await startConversation(page);
  await sendMessage(page, question);
}

const lastAnswer = () => page.locator('[data-role="assistant"]').last();

/** The widget frame's document inside `host` (a locator of the widget's root). */
async function frameOf(root) {
  const element = await root.locator("iframe[data-widget-frame]").elementHandle(WAIT);
  for (let i = 0; i < 100; i++) {
    const frame = await element.contentFrame();
    if (frame) return frame;
    await sleep(50);
  }
  throw new Error("the widget frame has no document");
}

test("a Mermaid flowchart taller than 400 px is cut with an expand button, and expands and collapses", TEST, async () => {
  const reply = streamedAnswer(`The steps:\n\n${fence("mermaid", chainDiagram(12))}\n\nEND-TALL`);
  await ask("Draw the steps", reply);
  await waitForReply(page, "END-TALL");
  const root = lastAnswer().locator('[data-renderable="mermaid"]');
  await root.locator('[data-renderable-body] svg').waitFor(WAIT);
  await page.waitForFunction((el) => el.getAttribute("data-status") === "success" && el.getAttribute("data-collapsed") === "true", await root.elementHandle(), WAIT);
  const expand = root.getByRole("button", { name: "Expand diagram" });
  await expand.waitFor(WAIT);
  const cut = await root.boundingBox();
  const drawn = await root.locator("[data-renderable-body] svg").boundingBox();
  assert.ok(drawn.height > 400, `the diagram is ${drawn.height} px high`);
  // The cut at 400 px, with the widget's border.
  assert.ok(cut.height <= 404, `the cut diagram shows ${cut.height} px`);
  await shot("mermaid-collapsed");

  await expand.click();
  const collapse = root.getByRole("button", { name: "Collapse diagram" });
  await collapse.waitFor(WAIT);
  assert.equal(await root.getAttribute("data-collapsed"), null);
  const whole = await root.boundingBox();
  assert.ok(whole.height > drawn.height, `expanded, the body is ${whole.height} px for a ${drawn.height} px diagram`);
  await shot("mermaid-expanded");

  await collapse.click();
  await expand.waitFor(WAIT);
  assert.equal(await root.getAttribute("data-collapsed"), "true");
});

test("an invalid diagram shows no error while it streams, and its source a second after its last piece", TEST, async () => {
  // Slow enough pieces that the stream outlasts the render's wait and the error's.
  const text = `A broken one:\n\n${fence("mermaid", INVALID_DIAGRAM)}\nEND-INVALID`;
  const reply = streamedAnswer(text, { pieceChars: 3, gapMs: 60 });
  await page.evaluate((marks) => window.__answerMarks(...marks), [INVALID_DIAGRAM, "END-INVALID"]);
  await page.evaluate(() => {
    window.__errorShownAt = null;
    const seen = new MutationObserver(() => {
      if (document.body.textContent.includes("Diagram render failed, showing source") || document.querySelector('[data-renderable][data-status="error"]')) {
        window.__errorShownAt = performance.now();
        seen.disconnect();
      }
    });
    seen.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await ask("Draw a broken one", reply);
  await waitForReply(page, "END-INVALID");
  const root = lastAnswer().locator('[data-renderable="mermaid"]');
  await root.getByText("Diagram render failed, showing source").waitFor(WAIT);
  const { codeAt, endAt, errorAt } = await page.evaluate((code) => ({
    codeAt: window.__answerMarkAt[code],
    endAt: window.__answerMarkAt["END-INVALID"],
    errorAt: window.__errorShownAt,
  }), INVALID_DIAGRAM);
  assert.ok(codeAt !== undefined && endAt !== undefined && errorAt !== null, JSON.stringify({ codeAt, endAt, errorAt }));
  assert.ok(errorAt > endAt, `the error showed while the answer streamed (${errorAt - endAt} ms after its end)`);
  assert.ok(errorAt - codeAt >= 1000, `the error showed ${errorAt - codeAt} ms after the diagram's last piece`);
  assert.equal(await root.getAttribute("data-status"), "error");
  // The source, in a code block.
  const source = (await root.locator("pre").first().textContent()).replace(/\s+/g, " ").trim();
  assert.equal(source, INVALID_DIAGRAM.replace(/\s+/g, " ").trim());
  await shot("mermaid-error");
});

test("an HTML widget streams as a skeleton, then its markup with the canvas placeholder, and runs its script once after the end", TEST, async () => {
  const widget = chartWidget("q3");
  // Filler inside the widget keeps the markup streaming a while before the script.
  const filler = Array.from({ length: 12 }, (_, i) => `<p class="note">Note ${i}: figures are rounded to the nearest thousand.</p>`).join("\n");
  const code = widget.replace("</div>\n<script>", `</div>\n${filler}\n<script>`);
  const reply = streamedAnswer(`Here is the chart:\n\n${fence("html", code)}\n\nEND-CHART`, { pieceChars: 8, gapMs: 25 });
  await page.evaluate((marks) => window.__answerMarks(...marks), ["END-CHART", code]);
  // The host's states as they come, on the page's clock.
  await page.evaluate(() => {
    window.__hostStates = [];
    const note = () => {
      const el = [...document.querySelectorAll('[data-role="assistant"]')].at(-1)?.querySelector('[data-renderable="html"]');
      const status = el?.getAttribute("data-status") ?? "none";
      if (window.__hostStates.at(-1)?.status !== status) window.__hostStates.push({ status, at: performance.now() });
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["data-status"] });
  });
  await ask("Chart the quarter", reply);

  // Snapshots of the frame's document while the answer streams.
  const snapshots = [];
  const root = lastAnswer().locator('[data-renderable="html"]');
  await root.waitFor(WAIT);
  let frame = null;
  let done = false;
  reply.done.then(() => (done = true));
  while (!done || snapshots.length === 0 || !snapshots.at(-1).complete) {
    if (!frame && (await root.locator("iframe[data-widget-frame]").count())) frame = await frameOf(root);
    const snap = frame
      ? await frame
          .evaluate(() => ({
            heading: document.body.textContent.includes("Quarterly sales q3"),
            placeholder: document.body.textContent.includes("图表加载中…"),
            canvas: document.querySelector("canvas") !== null,
            runs: document.documentElement.getAttribute("data-runs"),
          }))
          .catch(() => null)
      : null;
    const complete = await page.evaluate(() => window.__answerMarkAt["END-CHART"] !== undefined);
    if (snap) snapshots.push({ ...snap, complete });
    if (snap?.placeholder && !complete && snapshots.filter((x) => x.placeholder).length === 1) await shot("html-widget-streaming");
    if (done && complete) break;
    await sleep(30);
  }
  const streaming = snapshots.filter((s) => !s.complete);
  assert.ok(streaming.some((s) => s.heading && s.placeholder && !s.canvas), `the markup with the placeholder never showed: ${JSON.stringify(snapshots)}`);
  assert.deepEqual(streaming.filter((s) => s.runs !== null), [], "the script ran while the answer streamed");

  // The states: the skeleton first, then the preview, then the final render.
  await page.waitForFunction((el) => el.getAttribute("data-status") === "success", await root.elementHandle(), WAIT);
  const states = (await page.evaluate(() => window.__hostStates)).map((s) => s.status).filter((s) => s !== "none");
  assert.equal(states[0], "loading", JSON.stringify(states));
  assert.ok(states.indexOf("previewing") > 0 && states.lastIndexOf("success") > states.indexOf("previewing"), JSON.stringify(states));

  frame = await frameOf(root);
  await frame.waitForFunction(() => document.documentElement.getAttribute("data-runs") === "1", null, WAIT);
  // Whatever the document does after the final render (its load event, late reports) runs nothing again.
  await sleep(1000);
  assert.equal(await frame.evaluate(() => document.documentElement.getAttribute("data-runs")), "1");
  const runs = await page.evaluate(() => window.__widgetProbes.filter((p) => p.tag === "q3" && p.kind === "run").map((p) => p.frame));
  assert.deepEqual(runs, ["widget"]);
  assert.equal(await frame.evaluate(() => document.body.textContent.includes("图表加载中…")), false);
  assert.ok(await frame.evaluate(() => document.querySelector("#grown-q3")?.textContent === "drawn"));

  // The frame is as high as its document, which the script made taller.
  const frameElement = root.locator("iframe[data-widget-frame]");
  await page.waitForFunction(
    async ([el, want]) => el.style.height === `${want}px`,
    [await frameElement.elementHandle(), await frame.evaluate(() => document.documentElement.scrollHeight)],
    WAIT,
  );
  const docHeight = await frame.evaluate(() => document.documentElement.scrollHeight);
  assert.ok(docHeight > 400, `the document is ${docHeight} px high`);
  assert.equal((await frameElement.boundingBox()).height, docHeight);
  await shot("html-widget", root);
});

test("a widget whose document is 12,000 px high gets a 4,000 px frame", TEST, async () => {
  await ask("A very tall widget", streamedAnswer(`Tall:\n\n${fence("html", tallWidget(12000, "huge"))}\n\nEND-HUGE`));
  await waitForReply(page, "END-HUGE");
  const root = lastAnswer().locator('[data-renderable="html"]');
  const frameElement = root.locator("iframe[data-widget-frame]");
  await frameElement.waitFor(WAIT);
  const frame = await frameOf(root);
  await frame.waitForFunction(() => document.documentElement.getAttribute("data-runs") === "1", null, WAIT);
  assert.ok((await frame.evaluate(() => document.documentElement.scrollHeight)) >= 12000);
  await page.waitForFunction((el) => el.style.height === "4000px", await frameElement.elementHandle(), WAIT);
  // A seamless widget is never cut, however high.
  assert.equal(await root.getAttribute("data-collapsed"), null);
  assert.equal(await root.getByRole("button", { name: "Expand widget" }).count(), 0);
});

test("an SVG block is drawn centred in its frame", TEST, async () => {
  await ask("Draw a badge", streamedAnswer(`A badge:\n\n${fence("svg", SVG_DRAWING)}\n\nEND-SVG`));
  await waitForReply(page, "END-SVG");
  const root = lastAnswer().locator('[data-renderable="svg"]');
  await page.waitForFunction((el) => el.getAttribute("data-status") === "success", await root.elementHandle(), WAIT);
  const frame = await frameOf(root);
  await frame.locator("svg#drawing").waitFor(WAIT);
  const place = await frame.evaluate(() => {
    const box = document.querySelector("svg#drawing").getBoundingClientRect();
    return { left: box.left, right: document.documentElement.clientWidth - box.right, width: box.width };
  });
  assert.equal(place.width, 220);
  assert.ok(place.left > 100, `the drawing sits at the left edge: ${JSON.stringify(place)}`);
  assert.ok(Math.abs(place.left - place.right) <= 1, `the drawing is not centred: ${JSON.stringify(place)}`);
  await shot("svg-centred", root);
});

test("a diagram's Copy puts its source on the clipboard and Download proposes mermaid-<base-36 time>.mmd and writes it", TEST, async () => {
  const code = chainDiagram(3, "Copy");
  await ask("A short chain", streamedAnswer(`Chain:\n\n${fence("mermaid", code)}\n\nEND-COPY`));
  await waitForReply(page, "END-COPY");
  const root = lastAnswer().locator('[data-renderable="mermaid"]');
  await page.waitForFunction((el) => el.getAttribute("data-status") === "success", await root.elementHandle(), WAIT);

  await page.evaluate(() => navigator.clipboard.writeText("before"));
  await root.hover();
  await root.locator('button[title="Copy"]').click();
  await root.locator('button[title="✓"]').waitFor(WAIT);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  await shot("mermaid-copied");
  // The check mark goes back to "Copy".
  await root.locator('button[title="Copy"]').waitFor(WAIT);

  const from = Date.now();
  await root.locator('button[title="Download"]').click();
  const field = page.locator('[data-slot="path-field-dialog"]');
  await field.waitFor(WAIT);
  const to = Date.now();
  const input = field.getByRole("textbox");
  const proposed = await input.inputValue();
  const name = /^mermaid-([0-9a-z]+)\.mmd$/.exec(path.basename(proposed));
  assert.ok(name, `proposed ${proposed}`);
  const at = parseInt(name[1], 36);
  assert.ok(at >= from - 1 && at <= to + 1, `the name's time ${at} lies outside the click (${from}..${to})`);
  await shot("mermaid-download");
  const target = path.join(scratch, path.basename(proposed));
  await input.fill(target);
  await input.press("Enter");
  await field.waitFor({ state: "detached", ...WAIT });
  for (let i = 0; i < 100; i++) {
    const written = await readFile(target, "utf8").catch(() => null);
    if (written !== null) {
      assert.equal(written, code);
      return;
    }
    await sleep(100);
  }
  assert.fail(`nothing was written to ${target}`);
});

test("a widget whose answer pauses, inside a script or between two, runs each script once, after the end", TEST, async () => {
  const cases = [
    {
      tag: "pauseInside",
      code: `<p>Paused inside</p>\n<script>${runCounter("pauseInside")}\n  const more = 1;\n</script>`,
      after: `runs: window.__runs } }, "*");`,
      whole: true,
    },
    {
      tag: "pauseBetween",
      code: `<p>Paused between</p>\n<script>${runCounter("pauseBetween")}\n</script>\n<p>The rest</p>\n<script>document.body.setAttribute("data-second", "1");</script>`,
      after: `</script>\n<p>The rest</p>`,
      whole: false,
    },
  ];
  for (const c of cases) {
    const text = `Paused:\n\n${fence("html", c.code)}\n\nEND-${c.tag}`;
    await page.evaluate((code) => window.__answerMarks(code), c.code);
    // Longer than the widget's wait for quiet before its final render.
    const reply = streamedAnswer(text, { pauses: [{ after: c.after, ms: 800 }] });
    await ask(`Pause ${c.tag}`, reply);
    await waitForReply(page, `END-${c.tag}`);
    const root = lastAnswer().locator('[data-renderable="html"]');
    await page.waitForFunction((el) => el.getAttribute("data-status") === "success", await root.elementHandle(), WAIT);
    await page.waitForFunction((tag) => window.__widgetProbes.some((p) => p.tag === tag && p.kind === "run"), c.tag, WAIT);
    await sleep(1000);
    const codeAt = await page.evaluate((code) => window.__answerMarkAt[code], c.code);
    const runs = await page.evaluate((tag) => window.__widgetProbes.filter((p) => p.tag === tag && p.kind === "run"), c.tag);
    const frame = await frameOf(root);
    assert.equal(await frame.evaluate(() => document.documentElement.getAttribute("data-runs")), "1", `${c.tag}: the shown document ran the script more than once`);
    if (c.whole) {
      // Half a script is never run.
      assert.equal(runs.length, 1, `${c.tag}: the script ran ${runs.length} times`);
      assert.ok(runs[0].at > codeAt, `${c.tag}: the script ran before the widget's code was whole`);
    } else {
      // A pause after a whole script may end the widget, for all the window can tell; the code
      // that follows it runs in a document of its own, where every script runs once.
      assert.equal(runs.filter((r) => r.at > codeAt).length, 1, `${c.tag}: ${JSON.stringify(runs)}`);
      assert.equal(await frame.evaluate(() => document.body.getAttribute("data-second")), "1");
    }
  }
});
