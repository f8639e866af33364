// The web tools in a real browser on the page of `tarnix --serve`: the
// scripted model server calls http_fetch and web_search, and the same
// loopback server plays the web page and the search service. Requests leave
// through the host's HTTP client; what the model was told is read off the
// server's records, and each step off the timeline.

import assert from "node:assert/strict";
import { gzipSync } from "node:zlib";
import { after, afterEach, before, beforeEach, test } from "node:test";

import { startModelServer } from "../support/model_server.mjs";
import { dismissGuideIfShown, divertMemoryExtraction, openApp, openSteps as readSteps, seedModelService, sendMessage, startConversation, textReply as textAnswer, toolCall as toolUse, toolResults, waitForRunEnd } from "./app.mjs";
import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const MESSAGES_ROUTE = "POST /v1/messages";

let browser;
let server;
let host;
let context;
let page;
let conversationId;

before(async () => {
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe();
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
});

beforeEach(async () => {
  server.reset();
  ({ context, page } = await openApp(browser, host, {
    context: { locale: "en-US", viewport: { width: 1280, height: 860 } },
    timeout: WAIT.timeout,
    // The hosted search services live on the loopback server for this page.
    setup: (context) =>
      context.addInitScript((peer) => {
        window.__TARNIX_TEST_BUILD_SETTINGS__ = {
          updateServer: "http://127.0.0.1:9",
          webSearchServices: { bing: peer, brave: peer, tavily: peer, baidu: peer },
        };
      }, server.url),
  }));
  await dismissGuideIfShown(page);
  await seedModelService(page, server.url);
  conversationId = await startConversation(page);
});

afterEach(async () => {
  await context?.close();
  server.reset();
});

// ------------------------------------------------------------ helpers

const modelRequests = () => server.requests.filter((r) => r.method === "POST" && r.path === "/v1/messages");

async function setSettings(patch) {
  await page.evaluate((p) => window.__tarnixBench.agent.useSettingsStore.setState(p), patch);
}

async function ask(text, lastWords) {
  await sendMessage(page, text);
  await waitForRunEnd(page, conversationId, lastWords, WAIT);
}

/** Opens the last run's steps as a user does and reads each one's label, status and text. */
const openSteps = () => readSteps(page, WAIT);

const prose = "The tide rises twice a day because the moon pulls the sea, and the sun helps a little. ".repeat(8);
const ARTICLE = `<!doctype html><html><head><title>Tides</title><meta name="author" content="Mar Ino">
<meta name="description" content="How the moon moves the sea."></head><body>
<nav><a href="/">Home</a> <a href="/shop">Shop</a></nav>
<article><h1>Tides</h1><p>${prose}</p><h2>Spring tides</h2><p>${prose}<a href="/notes/moon">notes on the moon</a></p></article>
<footer>Cookie banner text</footer></body></html>`;

// ------------------------------------------------------------ http_fetch

test("http_fetch of a loopback page: refused while private networks are off, its article as Markdown once they are on", TEST, async () => {
  server.handle("GET /articles/tides", () => ({ headers: { "content-type": "text/html; charset=utf-8" }, body: ARTICLE }));
  const url = `${server.url}/articles/tides`;

  await setSettings({ allowPrivateNetworks: false });
  server.enqueue(MESSAGES_ROUTE, toolUse("http_fetch", { url }), textAnswer("That page is out of reach."));
  await ask("Read the tides page.", "That page is out of reach.");

  const [refusal] = toolResults(modelRequests()[1].body);
  assert.match(refusal, /^Error making HTTP request: .*127\.0\.0\.1/, refusal);
  assert.equal(server.requests.filter((r) => r.path === "/articles/tides").length, 0, "the page was never asked for");
  const [refusedStep] = await openSteps();
  assert.ok(refusedStep.text.includes(refusal.slice(0, 60)), JSON.stringify(refusedStep));

  await setSettings({ allowPrivateNetworks: true });
  server.enqueue(MESSAGES_ROUTE, toolUse("http_fetch", { url }), textAnswer("Tides follow the moon."));
  await ask("Try the tides page again.", "Tides follow the moon.");

  const [article] = toolResults(modelRequests()[3].body);
  assert.ok(article.startsWith("HTTP 200 OK\n\n# Tides\nAuthor: Mar Ino\n> How the moon moves the sea.\n\n"), article.slice(0, 200));
  assert.ok(article.includes("## Spring tides"), article);
  assert.ok(article.includes(`[notes on the moon](${server.url}/notes/moon)`), article);
  assert.ok(!article.includes("Cookie banner text") && !article.includes("<p>"), article);
  const [fetchedStep] = await openSteps();
  assert.equal(fetchedStep.status, "completed");
  assert.ok(fetchedStep.text.includes("# Tides"), JSON.stringify(fetchedStep));
});

// ------------------------------------------------------------ web_search

test("web_search asks the configured service and the timeline lists its results", TEST, async () => {
  await setSettings({ auxiliaryServices: { webSearch: { provider: "brave", apiKey: "brave-key-1", baseUrl: "" } } });
  const results = [
    { title: "Tide tables --> today", url: "https://www.tides.example/today", description: "High water at noon.", page_age: "2026-12-01" },
    { title: "Moon and sea", url: "https://sea.example/moon", description: "Why the moon matters." },
  ];
  // Asked for gzip, the service answers compressed, as it does.
  server.enqueue("GET /res/v1/web/search", {
    headers: { "content-type": "application/json", "content-encoding": "gzip" },
    body: gzipSync(JSON.stringify({ web: { results } })),
  });
  server.enqueue(MESSAGES_ROUTE, toolUse("web_search", { query: "tide tables", count: 50 }), textAnswer("High water is at noon."));
  await ask("When is high water?", "High water is at noon.");

  const [search] = server.requests.filter((r) => r.path === "/res/v1/web/search");
  assert.deepEqual(search.query, { q: "tide tables", count: "20" });
  assert.equal(search.headers["x-subscription-token"], "brave-key-1");
  assert.equal(search.headers["accept-encoding"], "gzip");

  const [answer] = toolResults(modelRequests()[1].body);
  assert.ok(answer.startsWith("<!--SEARCH_JSON:"), answer.slice(0, 100));
  assert.ok(
    answer.includes(
      "搜索结果 (共 2 条):\n\n1. **Tide tables --> today** — tides.example\n   High water at noon.\n   🔗 https://www.tides.example/today\n\n2. **Moon and sea** — sea.example",
    ),
    answer,
  );
  const [step] = await openSteps();
  assert.equal(step.label, 'Web search "tide tables"');
  assert.equal(step.status, "completed");
  assert.ok(step.text.includes("Tide tables --> today") && step.text.includes("Moon and sea"), JSON.stringify(step));
});
