// Mermaid diagrams in an answer, as a new user sees them in Chromium on the
// page of `tarnix-test --serve`, the scripted model server streaming the
// answer in pieces: a flowchart is drawn; an invalid diagram shows its error
// line and source only once the code has stopped changing; a tall diagram is
// cut and can be expanded and collapsed again.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { anthropic, splitText, startModelServer } from "../support/model_server.mjs";
import { dismissGuideIfShown, divertMemoryExtraction, openApp, seedModelService, sendMessage, startConversation } from "./app.mjs";
import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 20000 };
const TEST = { timeout: 90000 };
const MESSAGES_ROUTE = "POST /v1/messages";

let browser;
let server;
let host;
let context;
let page;

/**
 * The answer streamed as small text deltas, in pieces with pauses longer than
 * the diagram's debounce and shorter than its error settle, so a partial
 * diagram is rendered (and fails) while the answer still streams.
 */
function streamedAnswer(text) {
  const { body, ...answer } = anthropic.stream(anthropic.message({ blocks: [{ type: "text", deltas: splitText(text, 24) }] }));
  return { ...answer, pieces: splitText(body, 8).flatMap((piece) => [piece, { waitMs: 450 }]) };
}

const fence = (code) => `Here it is:\n\n\`\`\`mermaid\n${code}\n\`\`\`\n\nThat is the diagram.`;

/** Sends a question in a new conversation and waits until its run has ended; returns the answer's element. */
async function askFor(code) {
  server.enqueue(MESSAGES_ROUTE, streamedAnswer(fence(code)));
  const id = await startConversation(page, null);
  await sendMessage(page, "Draw it");
  await page.waitForFunction(
    (id) => window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status === "completed",
    id,
    WAIT,
  );
  return page.locator('[data-role="assistant"]').last();
}

before(async () => {
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe();
  ({ context, page } = await openApp(browser, host, { context: { locale: "en-US", viewport: { width: 1280, height: 900 } } }));
  await dismissGuideIfShown(page);
  await seedModelService(page, server.url);
}, TEST);

after(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await server?.close();
});

describe("mermaid diagrams in an answer", () => {
  test("a flowchart is drawn as SVG, with Mermaid loaded once", TEST, async () => {
    const answer = await askFor("graph TD\n  Start[Start] --> Check{Ready?}\n  Check -->|yes| Done[Done]");
    const diagram = answer.locator('[data-renderable="mermaid"][data-status="success"]');
    await diagram.waitFor(WAIT);
    const svg = diagram.locator("[data-renderable-body] > svg");
    assert.equal(await svg.count(), 1);
    assert.match(await svg.textContent(), /Ready\?/);
    // Mermaid's scratch elements do not stay in the page.
    assert.equal(await page.locator('body > [id^="dmermaid-"], body > #d-mermaid, body > .error-icon, body > [id^="mermaid-"]').count(), 0);
    const counts = await page.evaluate(() => window.__tarnixWidgets);
    assert.equal(counts.mermaidLoads, 1);
    assert.ok(counts.mermaidRenders >= 1);
  });

  test("an invalid diagram shows the error line and its source once the code has settled, never for a partial piece", TEST, async () => {
    const code = "graph TD\n  A[Open --> B\n  B --> ((C";
    // Records the diagram's source at the moment the error line first shows.
    await page.evaluate(() => {
      window.__errorShownFor = null;
      new MutationObserver(() => {
        const failed = document.querySelector('[data-renderable="mermaid"][data-status="error"]');
        if (failed && window.__errorShownFor === null) window.__errorShownFor = failed.querySelector("[data-code-block] pre")?.textContent ?? "";
      }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["data-status"], childList: true });
    });
    const answer = await askFor(code);
    const failed = answer.locator('[data-renderable="mermaid"][data-status="error"]');
    await failed.waitFor(WAIT);
    await failed.getByText("Diagram render failed, showing source").waitFor(WAIT);
    assert.equal(await failed.locator("[data-code-block] pre").textContent(), code);
    assert.equal(await page.evaluate(() => window.__errorShownFor), code);
    assert.equal(await failed.locator("[data-renderable-body]").isVisible(), false, "the drawing is hidden");
    assert.equal(await page.locator('body > [id^="dmermaid-"], body > #d-mermaid, body > .error-icon, body > [id^="mermaid-"]').count(), 0);
  });

  test("a diagram taller than 400 px is cut; expanded it shows the collapse button", TEST, async () => {
    const steps = Array.from({ length: 14 }, (_, i) => `  S${i}[Step ${i}] --> S${i + 1}[Step ${i + 1}]`);
    const answer = await askFor(`graph TD\n${steps.join("\n")}`);
    const diagram = answer.locator('[data-renderable="mermaid"][data-status="success"]');
    await diagram.waitFor(WAIT);
    await diagram.and(page.locator('[data-collapsed="true"]')).waitFor(WAIT);
    const shown = await diagram.evaluate((el) => el.getBoundingClientRect().height);
    assert.ok(shown < 470, `the cut diagram is about 400 px high, not ${shown}`);

    await diagram.getByRole("button", { name: "Expand diagram" }).click();
    await diagram.getByRole("button", { name: "Collapse diagram" }).waitFor(WAIT);
    assert.equal(await diagram.getAttribute("data-collapsed"), null);
    assert.ok((await diagram.evaluate((el) => el.getBoundingClientRect().height)) > 400);

    await diagram.getByRole("button", { name: "Collapse diagram" }).click();
    await diagram.getByRole("button", { name: "Expand diagram" }).waitFor(WAIT);
  });
});
