// What the chat screens look like to a new user, measured in a real browser:
// Debian's Chromium on the page of `tarnix --serve` (?bench=1 only to seed the
// model service and its limits), answers from the scripted model server. The
// screens leave out the controls of parts this build does not have; the model
// picker of the welcome page opens where its search field can be seen; the
// context banner does not claim a compression after the run; a table keeps
// its words whole; a message's edit box fits its text; the footer counts read
// as English and say what they count.

import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { divertMemoryExtraction, seedModelService, startConversation } from "./app.mjs";
import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const MESSAGES_ROUTE = "POST /v1/messages";
const NORMAL = { width: 1280, height: 860 };
const SMALL = { width: 760, height: 480 };

let home;
let browser;
let server;
let host;
let context;
let page;

const textAnswer = (text) =>
  anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }], usage: { input_tokens: 1200, output_tokens: 34 } }));

/** An answer the server holds back until `release()` is called. */
function heldAnswer(text) {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  return { response: () => gate.then(() => textAnswer(text)), release };
}

const composer = () => page.locator('[data-slot="composer"]').getByRole("textbox");
const userBubbles = () => page.locator('[data-role="user"]');
const answerGroups = () => page.locator('[data-role="assistant"]');

function activeStatus() {
  return page.evaluate(() => {
    const s = window.__tarnixBench.agent.useChatStore.getState();
    return s.conversations[s.activeConversationId]?.status;
  });
}

async function waitUntilSettled() {
  await page.waitForFunction(
    () => {
      const s = window.__tarnixBench.agent.useChatStore.getState();
      const status = s.conversations[s.activeConversationId]?.status;
      return status !== undefined && status !== "running";
    },
    null,
    WAIT,
  );
}

/** Types into the composer and sends with Enter, as a user does. */
async function ask(text) {
  await composer().click();
  await composer().fill(text);
  await composer().press("Enter");
  await userBubbles().last().waitFor(WAIT);
}

/** Seeds the Anthropic service at the scripted server and opens a new conversation (the welcome page). */
async function seedModelAndNewChat(settings = {}) {
  await seedModelService(page, server.url, { settings });
  await startConversation(page, null);
  await page.locator('[data-chat-view="welcome"]').waitFor(WAIT);
}

before(async () => {
  home = await mkdtemp(path.join(tmpdir(), "tarnix-screens-"));
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home } });
  context = await browser.newContext({ locale: "en-US", viewport: NORMAL });
  page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await page.waitForSelector("html[data-ready=true]", WAIT);
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, WAIT);
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
}, TEST);

after(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

describe("the chat screens", () => {
  test("controls of parts this build lacks are not in the page", TEST, async () => {
    // The first start's guide links to the AI-services settings.
    const gotIt = page.getByRole("button", { name: "Got it" });
    await gotIt.waitFor(WAIT);
    assert.equal(await page.getByRole("button", { name: "Go to AI Service Settings" }).count(), 1);
    await gotIt.click();
    // Without a key the welcome page asks for one and leads to the settings.
    await page.evaluate(() =>
      window.__tarnixBench.agent.useSettingsStore.setState((st) => {
        st.providers = st.providers.filter((p) => p.id !== "ollama");
        for (const p of st.providers) p.apiKey = "";
      }),
    );
    const card = page.locator("[data-setup-card]");
    await card.waitFor(WAIT);
    assert.equal(await card.getByRole("button", { name: "Go to Settings" }).count(), 1, "a button to the settings");
    // With no usable provider the model picker leads to the settings too.
    await page.evaluate(() =>
      window.__tarnixBench.agent.useSettingsStore.setState((st) => {
        for (const p of st.providers) p.enabled = false;
      }),
    );
    await page.locator('[data-slot="model-button"]').click();
    const picker = page.locator('[data-slot="model-picker"]');
    await picker.locator('[data-slot="no-providers"]').waitFor(WAIT);
    assert.equal(await picker.getByRole("button", { name: "Tarnix System Settings" }).count(), 1, "a settings button in the empty picker");
    await page.keyboard.press("Escape");

    await seedModelAndNewChat();
    server.enqueue(MESSAGES_ROUTE, textAnswer("Hello there."));
    await ask("Hi");
    await answerGroups().last().getByText("Hello there.").waitFor(WAIT);
    await waitUntilSettled();
    // The right panel is in this build: one toggle for it once the conversation has messages.
    const toggles = await Promise.all(["Hide panel", "Show panel"].map((name) => page.getByRole("button", { name }).count()));
    assert.equal(toggles[0] + toggles[1], 1, "one panel toggle");
  });

  test("the footer counts: the token total is labelled, one request and two requests", TEST, async () => {
    await seedModelAndNewChat();
    const chip = page.locator("[data-usage-chip]");
    server.enqueue(MESSAGES_ROUTE, textAnswer("One."));
    await ask("Count one");
    await answerGroups().last().getByText("One.").waitFor(WAIT);
    await waitUntilSettled();
    await chip.waitFor(WAIT);
    assert.match(await chip.innerText(), /^1\.2k tokens · 1 request$/);

    server.enqueue(MESSAGES_ROUTE, textAnswer("Two."));
    await ask("Count two");
    await answerGroups().last().getByText("Two.").waitFor(WAIT);
    await waitUntilSettled();
    await page.waitForFunction(() => document.querySelector("[data-usage-chip]")?.textContent?.endsWith("2 requests"), null, WAIT);
    assert.match(await chip.innerText(), /^2\.\dk tokens · 2 requests$/);
  });

  test("the critical context banner shows while the run goes on and is gone after it, with no compression", TEST, async () => {
    // A window so small that the prompt alone nearly fills what the answer's budget (at least 16384 for this model) leaves.
    await seedModelAndNewChat({ contextWindowSize: 16384 + 500, maxOutputTokens: 1000 });
    const held = heldAnswer("Done without compressing.");
    const before = server.requests.length;
    server.enqueue(MESSAGES_ROUTE, held.response);
    await ask("A short question");
    const critical = page.locator('[data-context-warning="critical"]');
    await critical.waitFor(WAIT);
    assert.equal(await critical.innerText(), "Context nearly full, auto-compressing...");

    held.release();
    await answerGroups().last().getByText("Done without compressing.").waitFor(WAIT);
    await waitUntilSettled();
    assert.equal(await activeStatus(), "completed");
    // One model request: nothing was compressed.
    assert.equal(server.requests.length, before + 1);
    assert.equal(await critical.count(), 0, "no compression claim once the run has ended");
    // What stays is the plain warning with its way out.
    const warning = page.locator('[data-context-warning="warning"]');
    await warning.waitFor(WAIT);
    assert.equal(await warning.getByRole("button", { name: "New Chat" }).count(), 1);
    await page.evaluate(() =>
      window.__tarnixBench.agent.useSettingsStore.setState((st) => {
        st.contextWindowSize = undefined;
        st.maxOutputTokens = undefined;
      }),
    );
  });

  test("a table cell with long words keeps each word on one line", TEST, async () => {
    await seedModelAndNewChat();
    const words = ["Internationalization", "Telecommunications", "Incomprehensibilities", "Counterrevolutionaries", "Electroencephalograph", "Uncharacteristically"];
    const table = [`| ${words.map((_, i) => `C${i}`).join(" | ")} |`, `|${words.map(() => "---").join("|")}|`, `| ${words.join(" | ")} |`].join("\n");
    server.enqueue(MESSAGES_ROUTE, textAnswer(`Here is the table:\n\n${table}\n`));
    await ask("A wide table please");
    const cells = answerGroups().last().locator("td");
    await cells.first().waitFor(WAIT);
    await waitUntilSettled();
    // The lines a cell's word is laid out on: one distinct top per line.
    const lines = await cells.evaluateAll((tds) =>
      tds.map((td) => {
        const range = document.createRange();
        range.selectNodeContents(td);
        return { word: td.textContent, lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size };
      }),
    );
    assert.deepEqual(lines, words.map((word) => ({ word, lines: 1 })));
  });

  test("a message's edit box is as tall as its text", TEST, async () => {
    await seedModelAndNewChat();
    const long = Array.from({ length: 14 }, (_, i) => `sentence${i} of a long question`).join(" ");
    server.enqueue(MESSAGES_ROUTE, textAnswer("Noted."));
    await ask(long);
    await answerGroups().last().getByText("Noted.").waitFor(WAIT);
    await waitUntilSettled();
    const bubble = userBubbles().last();
    await bubble.hover();
    await bubble.getByRole("button", { name: "Edit" }).click();
    const editor = bubble.getByRole("textbox");
    await editor.waitFor(WAIT);
    const fit = await editor.evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight }));
    assert.ok(fit.client > 60, `the box shows several lines (${fit.client}px)`);
    assert.ok(fit.scroll <= fit.client, `no inner scrolling: ${fit.scroll}px of text in ${fit.client}px`);
    // It grows with the text.
    await editor.press("End");
    await editor.pressSequentially(" and some more words to wrap onto another line of the box", { delay: 0 });
    const grown = await editor.evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight }));
    assert.ok(grown.scroll <= grown.client && grown.client >= fit.client, `grown: ${JSON.stringify(grown)} from ${JSON.stringify(fit)}`);
    await bubble.getByRole("button", { name: "Cancel" }).click();
  });

  for (const viewport of [NORMAL, SMALL]) {
    test(`the model picker of the welcome page shows its search field whole at ${viewport.width}x${viewport.height}`, TEST, async () => {
      await page.setViewportSize(viewport);
      try {
        await seedModelAndNewChat();
        await page.locator('[data-slot="model-button"]').click();
        const picker = page.locator('[data-slot="model-picker"]');
        const search = picker.getByRole("textbox");
        await search.waitFor(WAIT);
        const box = await search.boundingBox();
        const panel = await picker.boundingBox();
        for (const [what, b] of [["search field", box], ["picker", panel]]) {
          assert.ok(b.y >= 0 && b.y + b.height <= viewport.height, `${what} within the window's height: ${JSON.stringify(b)}`);
          assert.ok(b.x >= 0 && b.x + b.width <= viewport.width, `${what} within the window's width: ${JSON.stringify(b)}`);
        }
        // Nothing cuts it off or covers it: the field is what is at its corners and its middle.
        const seen = await search.evaluate((el) => {
          const r = el.getBoundingClientRect();
          const points = [
            [r.left + 2, r.top + 2],
            [r.right - 2, r.top + 2],
            [r.left + 2, r.bottom - 2],
            [r.right - 2, r.bottom - 2],
            [(r.left + r.right) / 2, (r.top + r.bottom) / 2],
          ];
          return points.map(([x, y]) => document.elementFromPoint(x, y) === el);
        });
        assert.deepEqual(seen, [true, true, true, true, true]);
        await page.keyboard.press("Escape");
        await picker.waitFor({ state: "detached", ...WAIT });
      } finally {
        await page.setViewportSize(NORMAL);
      }
    });
  }
});
