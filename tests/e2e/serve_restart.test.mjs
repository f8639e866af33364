// Serve mode across a restart, as a new user has it: `tarnix --serve` on its
// default port, a model service set up (through the settings store, with
// ?bench=1), a model chosen, the language switched, the guide dismissed and a
// question answered by the scripted model server. The host stops and starts
// again over the same home folder: the same tab, reloaded, has all of it and a
// new question goes through; a fresh browser profile sees the same. After a
// start with --new-token, the old tab gets a page that says what to open.
//
// This file uses the host's default port. Every other browser test asks for a
// free port; the native test that holds the default port may run beside this
// file, and both take the same lock while they need it.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readFile, rm } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { divertMemoryExtraction } from "./app.mjs";
import { DEFAULT_PORT_LOCK, appDataDir, holdLock, launchChromium, makeHome, sleep, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 120000 };
const DEFAULT_PORT = 47611;
const MESSAGES_ROUTE = "POST /v1/messages";
const KEY = "sk-e2e-restart-0123456789";

let portLock;
let home;
let browser;
let server;
let host;
let firstUrl;
let context;
let page;
let conversationId;

const textAnswer = (text) => anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }] }));

async function startOnDefaultPort(args = []) {
  const started = await startServe({ env: { HOME: home }, port: null, args });
  assert.equal(started.port, DEFAULT_PORT, "serve mode without --port takes its default port");
  return started;
}

async function whenReady(opened) {
  opened.setDefaultTimeout(WAIT.timeout);
  await opened.waitForSelector("html[data-ready=true]", WAIT);
  await opened.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, WAIT);
  await opened.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
}

async function openApp(ctx, url) {
  const opened = await ctx.newPage();
  await opened.goto(`${url}&bench=1`, { waitUntil: "load", ...WAIT });
  await whenReady(opened);
  return opened;
}

/** What a page's stores hold of what the user set up and said. */
function kept(p) {
  return p.evaluate(() => {
    const { useSettingsStore, useChatStore } = window.__tarnixBench.agent;
    const s = useSettingsStore.getState();
    const provider = s.providers.find((x) => x.id === "anthropic");
    return {
      language: s.language,
      guideShown: s.guideShown,
      activeModel: s.activeModel,
      provider: { enabled: provider.enabled, baseUrl: provider.baseUrl },
      conversations: Object.values(useChatStore.getState().conversationIndex).map(({ id, messageCount }) => ({
        id,
        messageCount,
      })),
    };
  });
}

async function ask(p, text) {
  const composer = p.locator('[data-slot="composer"]').getByRole("textbox");
  await composer.click();
  await composer.fill(text);
  await composer.press("Enter");
  await p.locator('[data-role="user"]').filter({ hasText: text }).last().waitFor(WAIT);
}

/** Bounded wait until the host's data folder holds what the page wrote. */
async function waitForFiles(check, what) {
  const deadline = Date.now() + WAIT.timeout;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      // not written yet, or half way through a replace
    }
    if (Date.now() > deadline) assert.fail(`the data folder does not hold ${what}`);
    await sleep(100);
  }
}

before(async () => {
  portLock = await holdLock(DEFAULT_PORT_LOCK);
  home = await makeHome("tarnix-serve-restart-");
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  server.handle(MESSAGES_ROUTE, () => textAnswer(`Answer number ${server.requests.length}.`));
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
  await portLock?.release();
});

test("a restart on the default port keeps the settings and the conversation, in the same tab and in a fresh profile", TEST, async () => {
  host = await startOnDefaultPort();
  firstUrl = host.url;
  context = await browser.newContext({ locale: "en-US" });
  page = await openApp(context, host.url);

  await page.getByRole("button", { name: "Got it" }).click();
  conversationId = await page.evaluate(
    ({ baseUrl, KEY }) => {
      const { useSettingsStore, useChatStore } = window.__tarnixBench.agent;
      // The key goes to the host's secret store, the rest to the settings record.
      useSettingsStore.getState().updateProvider("anthropic", { apiKey: KEY, baseUrl, enabled: true });
      useSettingsStore.setState((st) => {
        st.activeModel = { providerId: "anthropic", modelId: "claude-sonnet-4-6" };
      });
      useSettingsStore.getState().setLanguage("zh-CN");
      return useChatStore.getState().createConversation();
    },
    { baseUrl: server.url, KEY },
  );
  await page.getByText("添加工作区").first().waitFor(WAIT);
  await ask(page, "Hello before the restart");
  await page.locator('[data-role="assistant"]').getByText("Answer number 1.").waitFor(WAIT);

  const before = await kept(page);
  assert.deepEqual(before, {
    language: "zh-CN",
    guideShown: true,
    activeModel: { providerId: "anthropic", modelId: "claude-sonnet-4-6" },
    provider: { enabled: true, baseUrl: server.url },
    conversations: [{ id: conversationId, messageCount: 2 }],
  });

  // Everything the page wrote is on disk before the host stops.
  const data = appDataDir(home);
  await waitForFiles(async () => {
    const records = JSON.parse(await readFile(path.join(data, "kept-records.json"), "utf8")).records;
    const settings = JSON.parse(records["tarnix-settings"]).state;
    const chat = JSON.parse(records["tarnix-chat"]).state;
    const log = path.join(data, "conversations", conversationId, "messages.jsonl");
    return (
      settings.language === "zh-CN" &&
      settings.guideShown === true &&
      chat.conversationIndex[conversationId]?.messageCount === 2 &&
      existsSync(log) &&
      (await readFile(log, "utf8")).includes("Answer number 1.")
    );
  }, "the settings, the conversation index and the conversation");

  await host.stop();
  host = await startOnDefaultPort();
  assert.equal(host.url, firstUrl, "the host prints the same address after a restart");

  // The same tab, reloaded.
  await page.reload({ waitUntil: "load", ...WAIT });
  await whenReady(page);
  assert.deepEqual(await kept(page), before);
  await page.getByText("添加工作区").first().waitFor(WAIT);
  assert.equal(await page.getByRole("button", { name: "我知道了" }).count(), 0, "the dismissed guide stays away");
  // The key comes back from the secret store on its own.
  await page.waitForFunction(
    (key) => window.__tarnixBench.agent.useSettingsStore.getState().providers.find((x) => x.id === "anthropic").apiKey === key,
    KEY,
    WAIT,
  );
  await page.evaluate((id) => window.__tarnixBench.agent.useChatStore.getState().switchConversation(id), conversationId);
  await page.locator('[data-role="assistant"]').getByText("Answer number 1.").waitFor(WAIT);
  await ask(page, "Hello after the restart");
  await page.locator('[data-role="assistant"]').getByText("Answer number 2.").waitFor(WAIT);
  const second = server.requests.at(-1);
  assert.ok(
    Object.values(second.headers).some((value) => String(value).includes(KEY)),
    `the key kept in the secret store went with the request: ${JSON.stringify(Object.keys(second.headers))}`,
  );
  assert.equal(second.body.model, "claude-sonnet-4-6");
  assert.equal(second.body.messages.length, 3, "the question went with the conversation before it");

  // A fresh browser profile.
  const fresh = await browser.newContext({ locale: "en-US" });
  try {
    const other = await openApp(fresh, host.url);
    const seen = await kept(other);
    assert.equal(seen.language, "zh-CN");
    assert.equal(seen.guideShown, true);
    assert.deepEqual(seen.activeModel, before.activeModel);
    assert.deepEqual(seen.provider, before.provider);
    assert.deepEqual(seen.conversations.map(({ id }) => id), [conversationId]);
    await other.getByText("添加工作区").first().waitFor(WAIT);
  } finally {
    await fresh.close();
  }
});

test("after a start with a new token, the old tab shows which address to open", TEST, async () => {
  assert.ok(page, "the first test opened the tab");
  await host.stop();
  host = await startOnDefaultPort(["--new-token"]);
  assert.notEqual(host.url, firstUrl);

  const response = await page.reload({ waitUntil: "load", ...WAIT });
  assert.equal(response.status(), 401);
  const text = await page.locator("body").innerText();
  assert.match(text, /TARNIX_SERVE url=/);
  assert.ok(!text.includes(host.token) && !text.includes(new URL(firstUrl).searchParams.get("token")));
  assert.equal(await page.locator("script").count(), 0);

  // A mistyped token in a fresh profile reads the same.
  const fresh = await browser.newContext();
  try {
    const other = await fresh.newPage();
    const stale = await other.goto(`${host.origin}/?token=${"0".repeat(64)}`, WAIT);
    assert.equal(stale.status(), 401);
    assert.match(await other.locator("body").innerText(), /TARNIX_SERVE url=/);
  } finally {
    await fresh.close();
  }

  // The printed address opens the page again.
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await whenReady(page);
  assert.equal((await kept(page)).language, "zh-CN");
});
