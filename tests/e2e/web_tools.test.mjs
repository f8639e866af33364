// The web tools in a real browser on the page of `tarnix --serve`: the
// scripted model server calls http_fetch and web_search, and the same
// loopback server plays the web page and the search service. Requests leave
// through the host's HTTP client; what the model was told is read off the
// server's records, and each step off the timeline.

import assert from "node:assert/strict";
import { gzipSync } from "node:zlib";
import { after, afterEach, before, beforeEach, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 60000 };
const KEY = "sk-e2e-0123456789abcdefghij";
const MESSAGES_ROUTE = "POST /v1/messages";

let browser;
let server;
let host;
let context;
let page;
let conversationId;

before(async () => {
  browser = await launchChromium();
  server = await startModelServer();
  host = await startServe();
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
});

beforeEach(async () => {
  server.reset();
  context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 860 } });
  // The hosted search services live on the loopback server for this page.
  await context.addInitScript((peer) => {
    window.__TARNIX_TEST_BUILD_SETTINGS__ = {
      updateServer: "http://127.0.0.1:9",
      webSearchServices: { bing: peer, brave: peer, tavily: peer, baidu: peer },
    };
  }, server.url);
  page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await page.waitForSelector("html[data-ready=true]", WAIT);
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, WAIT);
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  if (!(await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().guideShown))) {
    await page.getByRole("button", { name: "Got it" }).click();
  }
  conversationId = await page.evaluate(
    ({ apiKey, baseUrl }) => {
      const s = window.__tarnixBench.agent;
      s.useSettingsStore.setState((st) => {
        const p = st.providers.find((x) => x.id === "anthropic");
        p.apiKey = apiKey;
        p.baseUrl = baseUrl;
        p.enabled = true;
        st.activeModel = { providerId: "anthropic", modelId: "claude-sonnet-4-6" };
      });
      return s.useChatStore.getState().createConversation();
    },
    { apiKey: KEY, baseUrl: server.url },
  );
});

afterEach(async () => {
  await context?.close();
  server.reset();
});

// ------------------------------------------------------------ helpers

let callCount = 0;
const toolUse = (name, input) =>
  anthropic.stream(
    anthropic.message({ blocks: [{ type: "tool_use", id: `toolu_web_${++callCount}`, name, input }], stopReason: "tool_use" }),
  );
const textAnswer = (text) => anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }] }));

/** The tool results the model was sent in the last message of a request. */
function toolResults(body) {
  const last = body.messages.at(-1);
  return (Array.isArray(last.content) ? last.content : [])
    .filter((b) => b.type === "tool_result")
    .map((b) => (typeof b.content === "string" ? b.content : b.content.filter((c) => c.type === "text").map((c) => c.text).join("")));
}

const modelRequests = () => server.requests.filter((r) => r.method === "POST" && r.path === "/v1/messages");

async function setSettings(patch) {
  await page.evaluate((p) => window.__tarnixBench.agent.useSettingsStore.setState(p), patch);
}

async function ask(text, lastWords) {
  const composer = page.locator('[data-slot="composer"]').getByRole("textbox");
  await composer.fill(text);
  await composer.press("Enter");
  await page.locator('[data-role="assistant"]').last().getByText(lastWords).waitFor(WAIT);
  await page.waitForFunction(
    (id) => window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status === "completed",
    conversationId,
    WAIT,
  );
}

/** Opens the last run's steps as a user does and reads each one's label, status and text. */
async function openSteps() {
  const group = page.locator('[data-role="assistant"]').last();
  await page.waitForFunction(() => {
    const groups = document.querySelectorAll('[data-role="assistant"]');
    const timelines = [...(groups[groups.length - 1]?.querySelectorAll("[data-execution-timeline]") ?? [])];
    return timelines.length > 0 && timelines.every((t) => t.getAttribute("data-mode") === "collapsed");
  }, null, WAIT);
  const openAll = async (closed) => {
    for (let i = 0; i < 50 && (await closed.count()) > 0; i++) await closed.first().click();
    assert.equal(await closed.count(), 0, "every part opened");
  };
  await openAll(group.locator('[data-execution-timeline] > button[aria-expanded="false"]'));
  await openAll(group.getByRole("button", { name: "Show more" }));
  await openAll(group.locator('[data-detail-block] > button[aria-expanded="false"]'));
  return group.locator("[data-timeline-step]").evaluateAll((steps) =>
    steps.map((step) => ({
      label: step.querySelector("[data-step-label]")?.textContent ?? "",
      status: step.getAttribute("data-status"),
      text: [...step.querySelectorAll("[data-detail-block]")].map((block) => block.textContent ?? "").join("\n"),
    })),
  );
}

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
