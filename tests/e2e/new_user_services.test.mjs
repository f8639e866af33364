// A new user sets up model services through the interface alone, from the
// first start: the quick-start guide leads to the AI-services page, where an
// Anthropic-style and an OpenAI-style service are added against the scripted
// model server (a refused key shows the service's error, a plain-http address
// on another machine shows the warning, a good key validates, the model list
// is fetched without its embedding models). A model is picked in the chat and
// answers. Host and browser restart over the same home folder: the services,
// the chosen model and the conversation are still there, and the kept keys
// still work.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { anthropic, openai, startModelServer } from "../support/model_server.mjs";
import { divertMemoryExtraction } from "./app.mjs";
import { appDataDir, launchChromium, sleep, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 180000 };
const ANTHROPIC_KEY = "sk-ant-e2e-good-0123456789";
const OPENAI_KEY = "sk-oai-e2e-good-0123456789";
const WRONG_KEY = "sk-e2e-wrong-key";
const ANTHROPIC_NAME = "Custom API (Anthropic Compatible)";
const OPENAI_NAME = "Custom API (OpenAI Compatible)";

let home;
let server;
let host;
let browser;
let page;

const bearer = (request) => String(request.headers.authorization ?? "").replace(/^Bearer /, "");
const keyOf = (request) => request.headers["x-api-key"] ?? bearer(request);

async function openPage(url) {
  browser = await launchChromium();
  const context = await browser.newContext({ locale: "en-US" });
  const opened = await context.newPage();
  opened.setDefaultTimeout(WAIT.timeout);
  // The hooks are only read from here, to see what the page keeps; nothing is seeded through them.
  await opened.goto(`${url}&bench=1`, { waitUntil: "load", ...WAIT });
  await opened.waitForSelector("html[data-ready=true]", WAIT);
  return opened;
}

async function restartBrowserAndHost() {
  await browser.close();
  await host.stop();
  host = await startServe({ env: { HOME: home } });
  page = await openPage(host.url);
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

const dialog = () => page.locator("[data-add-service-dialog]");
const field = (label) => dialog().locator(`input[aria-label="${label}"]`);
const button = (name, within = dialog()) => within.getByRole("button", { name, exact: true });

async function pickOption(id) {
  await dialog().locator("[data-provider-select]").click();
  await dialog().locator(`[data-option="${id}"]`).click();
}

async function addModelByHand(id) {
  await field("Enter model ID").fill(id);
  await field("Enter model ID").press("Enter");
  await dialog().locator(`[data-model-chip="${id}"]`).waitFor(WAIT);
}

async function ask(text) {
  const composer = page.locator('[data-slot="composer"]').getByRole("textbox");
  await composer.click();
  await composer.fill(text);
  await composer.press("Enter");
  await page.locator('[data-role="user"]').filter({ hasText: text }).last().waitFor(WAIT);
}

before(async () => {
  home = await mkdtemp(path.join(tmpdir(), "tarnix-new-user-services-"));
  server = divertMemoryExtraction(await startModelServer());
  server.handle("POST /v1/messages", (request) =>
    keyOf(request) === ANTHROPIC_KEY
      ? anthropic.stream(anthropic.message({ blocks: [{ type: "text", text: "Anthropic-style answer." }] }))
      : anthropic.error(401, "invalid x-api-key"),
  );
  server.handle("GET /v1/models", (request) =>
    bearer(request) === OPENAI_KEY
      ? {
          body: {
            object: "list",
            data: [{ id: "text-embedding-3-small" }, { id: "scripted-chat" }, { id: "whisper-1" }, { id: "scripted-mini" }],
          },
        }
      : openai.error(401, "Incorrect API key provided"),
  );
  server.handle("POST /v1/chat/completions", (request) => {
    if (bearer(request) !== OPENAI_KEY) return openai.error(401, "Incorrect API key provided");
    const content = `Scripted answer number ${server.requests.length}.`;
    // A loopback service offered tools is asked for a whole answer rather than a stream.
    return request.body?.stream === false ? openai.completion({ content }) : openai.stream(openai.answer({ content }));
  });
  host = await startServe({ env: { HOME: home } });
  page = await openPage(host.url);
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

test("a new user adds two services, validates them, fetches models, picks one and converses; all of it survives a restart", TEST, async () => {
  // First start: the guide leads to the AI-services settings.
  await page.getByRole("button", { name: "Go to AI Service Settings" }).click();
  const servicesPage = page.locator("[data-ai-services-page]");
  await servicesPage.waitFor(WAIT);

  // --- An Anthropic-style service.
  await servicesPage.getByRole("button", { name: "Add AI Service" }).first().click();
  await dialog().waitFor(WAIT);
  await pickOption("__custom_anthropic__");
  assert.equal(await field("Service Name").inputValue(), ANTHROPIC_NAME);
  assert.equal(await button("Fetch Models").count(), 0, "an Anthropic-style service has no model list to fetch");
  await field("API URL").fill(server.url);
  await addModelByHand("claude-sonnet-4-6");

  // A refused key: the service's own error.
  await field("API Key").fill(WRONG_KEY);
  await button("Validate Connection").click();
  const validation = dialog().locator("[data-validation]");
  await dialog().locator('[data-validation="error"]').waitFor(WAIT);
  const refused = await validation.innerText();
  assert.match(refused, /401/);
  assert.match(refused, /invalid x-api-key/);
  assert.ok(!refused.includes(WRONG_KEY), "the error does not repeat the key");

  // A plain-http address on another machine: the warning, and nothing is sent until the user agrees.
  const before = server.requests.length;
  await field("API URL").fill("http://10.255.255.1:9");
  const warning = dialog().locator("[data-insecure-key-warning]");
  await warning.waitFor(WAIT);
  assert.match(await warning.innerText(), /plain HTTP/);
  assert.equal(await button("Validate Connection").isDisabled(), true);
  assert.equal(await button("Save").isDisabled(), true);
  await field("API URL").fill(server.url);
  assert.equal(await warning.count(), 0, "a loopback address needs no warning");
  assert.equal(server.requests.length, before);

  await field("API Key").fill(ANTHROPIC_KEY);
  await button("Validate Connection").click();
  await dialog().locator('[data-validation="ok"]').waitFor(WAIT);
  assert.match(await validation.innerText(), /^Connected, latency \d+ms$/);
  await button("Save").click();
  await dialog().waitFor({ state: "detached", ...WAIT });

  // --- An OpenAI-style service; the dialog holds nothing of the first one.
  await servicesPage.getByRole("button", { name: "Add AI Service" }).first().click();
  assert.equal(await dialog().locator("[data-provider-select]").innerText(), "Select Provider");
  assert.equal(await field("API Key").count(), 0);
  await pickOption("__custom_openai__");
  assert.equal(await field("API Key").inputValue(), "");
  assert.equal(await field("Service Name").inputValue(), OPENAI_NAME);
  await field("API Key").fill(OPENAI_KEY);
  await field("API URL").fill(server.url);
  await button("Fetch Models").click();
  await dialog().locator('[data-fetch-outcome="ok"]').waitFor(WAIT);
  assert.equal(await dialog().locator('[data-fetch-outcome="ok"]').innerText(), "Found 2 models");
  const listed = await dialog().locator("[data-model-option]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-model-option")));
  assert.deepEqual(listed, ["scripted-chat", "scripted-mini"], "embedding and speech models are left out");
  await button("Validate Connection").click();
  await dialog().locator('[data-validation="ok"]').waitFor(WAIT);
  await button("Save").click();
  await dialog().waitFor({ state: "detached", ...WAIT });

  // Both cards; revalidating one shows the success badge with its latency.
  const anthropicCard = servicesPage.locator("[data-provider-card]").filter({ hasText: ANTHROPIC_NAME });
  const openaiCard = servicesPage.locator("[data-provider-card]").filter({ hasText: OPENAI_NAME });
  await anthropicCard.waitFor(WAIT);
  await openaiCard.waitFor(WAIT);
  assert.equal(await openaiCard.locator("[data-model-summary]").innerText(), "scripted-chat, scripted-mini");
  await openaiCard.hover();
  await openaiCard.getByRole("button", { name: "Revalidate" }).click();
  const badge = openaiCard.locator('[data-status="verified"]');
  await badge.waitFor(WAIT);
  assert.match(await badge.innerText(), /^\d+ms$/);

  // Back to the chat: pick the fetched model and converse.
  await page.locator('[data-frame-control="back"]').click();
  await page.locator('[data-slot="model-button"]').click();
  await page.locator('[data-slot="model-picker"] [data-slot="model-row"][data-model="scripted-mini"]').click();
  await page.locator('[data-slot="model-button"]', { hasText: "scripted-mini" }).waitFor(WAIT);
  await ask("Hello services");
  await page.locator('[data-role="assistant"]').getByText(/Scripted answer number \d+\./).waitFor(WAIT);
  const chat = server.requests.filter((r) => r.path === "/v1/chat/completions").at(-1);
  assert.equal(chat.body.model, "scripted-mini");

  const kept = () =>
    page.evaluate(() => {
      const { useSettingsStore, useChatStore } = window.__tarnixBench.agent;
      const s = useSettingsStore.getState();
      return {
        services: s.providers
          .filter((p) => p.source === "custom")
          .map((p) => ({ name: p.name, baseUrl: p.baseUrl, format: p.apiFormat, models: p.models.map((m) => m.id), hasKey: p.apiKey !== "" })),
        activeModel: s.activeModel.modelId,
        conversations: Object.values(useChatStore.getState().conversationIndex).map((c) => c.messageCount),
      };
    });
  const seen = await kept();
  assert.deepEqual(seen, {
    services: [
      { name: ANTHROPIC_NAME, baseUrl: server.url, format: "anthropic", models: ["claude-sonnet-4-6"], hasKey: true },
      { name: OPENAI_NAME, baseUrl: server.url, format: "openai-compatible", models: ["scripted-chat", "scripted-mini"], hasKey: true },
    ],
    activeModel: "scripted-mini",
    conversations: [2],
  });

  // No key ever reaches the stored settings record.
  const data = appDataDir(home);
  await waitForFiles(async () => {
    const records = JSON.parse(await readFile(path.join(data, "kept-records.json"), "utf8")).records;
    const settings = JSON.parse(records["tarnix-settings"]).state;
    const chatRecord = JSON.parse(records["tarnix-chat"]).state;
    const [conversationId] = Object.keys(chatRecord.conversationIndex);
    const log = conversationId && path.join(data, "conversations", conversationId, "messages.jsonl");
    return (
      settings.providers.filter((p) => p.source === "custom").length === 2 &&
      settings.activeModel.modelId === "scripted-mini" &&
      log && existsSync(log) && /Scripted answer number/.test(await readFile(log, "utf8"))
    );
  }, "the services, the chosen model and the conversation");
  const record = await readFile(path.join(data, "kept-records.json"), "utf8");
  for (const key of [ANTHROPIC_KEY, OPENAI_KEY]) assert.ok(!record.includes(key), "keys stay out of the settings record");

  // --- Restart host and browser over the same home folder.
  await restartBrowserAndHost();
  await page.locator('[data-slot="model-button"]', { hasText: "scripted-mini" }).waitFor(WAIT);
  assert.equal(await page.getByRole("button", { name: "Got it" }).count(), 0, "the guide stays away");
  await page.waitForFunction(
    () => window.__tarnixBench?.agent?.useSettingsStore.getState().providers.filter((p) => p.source === "custom" && p.apiKey !== "").length === 2,
    null,
    WAIT,
  );
  assert.deepEqual(await kept(), seen);

  // The picker lists both services' models; the kept keys still work.
  await page.locator('[data-slot="model-button"]').click();
  const picker = page.locator('[data-slot="model-picker"]');
  await picker.locator('[data-slot="model-row"][data-model="claude-sonnet-4-6"]').click();
  await page.locator('[data-slot="model-button"]', { hasText: /claude/i }).waitFor(WAIT);
  await ask("Hello after the restart");
  await page.locator('[data-role="assistant"]').getByText("Anthropic-style answer.").waitFor(WAIT);
});
