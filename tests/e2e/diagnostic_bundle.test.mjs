// The diagnostics page of `tarnix --serve` in Debian's Chromium: its first
// open checks everything but the AI services (no request reaches the model
// service), and the bundle it exports, read back from the zip the host wrote,
// holds none of the keys of the settings nor any token or header value of
// the conversation, with raw text off and on. In serve mode the bundle is
// offered as a download of the page.

import assert from "node:assert/strict";
import { mkdir, mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import path from "node:path";
import { inflateRawSync } from "node:zlib";
import { after, before, describe, test } from "node:test";

import { startModelServer } from "../support/model_server.mjs";
import { divertMemoryExtraction } from "./app.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 20000 };
const TEST = { timeout: 120000 };
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");

// A secret of every form the scrubber knows, plus the settings' own keys.
const PROVIDER_KEY = "sk-ant-e2e-provider-0123456789abcdef";
const SEARCH_KEY = "tvly-e2e-search-key-7788aa";
const IMAGE_KEY = "img-e2e-generation-key-99bb";
const OPENAI = "sk-proj-E2eOpenAiStyleKey0123456789";
const JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJlMmUtdXNlciJ9.ZTJlLXNpZ25hdHVyZS1wYXJ0";
const BEARER = "E2eBearerCredential.abc-DEF_123";
const GITHUB = "ghp_E2eGithubToken0123456789abcdefghij";
const GOOGLE = "AIzaE2eGoogleKey-0123456789_abcdefghijk";
const HEADER_KEY = "e2e-header-secret-4f9a8b7c";
const SECRETS = [PROVIDER_KEY, SEARCH_KEY, IMAGE_KEY, OPENAI, JWT, BEARER, GITHUB, GOOGLE, HEADER_KEY];

const TEXTS = [
  `my key is ${OPENAI}`,
  `session ${JWT}`,
  `Authorization: Bearer ${BEARER}`,
  `clone with ${GITHUB}`,
  `maps ${GOOGLE}`,
  `curl -H "x-api-key: ${HEADER_KEY}" https://api.example.com/v1`,
];

/** The entries of a zip file (stored or deflated), read through its central directory. */
function unzip(buffer) {
  let end = buffer.length - 22;
  while (end >= 0 && buffer.readUInt32LE(end) !== 0x06054b50) end--;
  assert.ok(end >= 0, "the zip has no end of central directory");
  const count = buffer.readUInt16LE(end + 10);
  let at = buffer.readUInt32LE(end + 16);
  const files = {};
  for (let i = 0; i < count; i++) {
    assert.equal(buffer.readUInt32LE(at), 0x02014b50);
    const method = buffer.readUInt16LE(at + 10);
    const compressed = buffer.readUInt32LE(at + 20);
    const nameLength = buffer.readUInt16LE(at + 28);
    const extraLength = buffer.readUInt16LE(at + 30);
    const commentLength = buffer.readUInt16LE(at + 32);
    const local = buffer.readUInt32LE(at + 42);
    const name = buffer.toString("utf8", at + 46, at + 46 + nameLength);
    const dataAt = local + 30 + buffer.readUInt16LE(local + 26) + buffer.readUInt16LE(local + 28);
    const raw = buffer.subarray(dataAt, dataAt + compressed);
    files[name] = (method === 8 ? inflateRawSync(raw) : raw).toString("utf8");
    at += 46 + nameLength + extraLength + commentLength;
  }
  return files;
}

let home;
let browser;
let server;
let host;
let context;
let page;

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-diagnostic-"));
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home } });
  context = await browser.newContext({ locale: "en-US", viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await page.waitForSelector("html[data-ready=true]", WAIT);
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, WAIT);
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  if (!(await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().guideShown))) {
    await page.getByRole("button", { name: "Got it" }).click();
  }
  // Keys for a model service (pointed at the scripted server) and for the auxiliary services,
  // and a conversation whose texts and tool calls hold every form of token.
  await page.evaluate(
    ({ providerKey, searchKey, imageKey, baseUrl, texts, headerKey, github }) => {
      const s = window.__tarnixBench.agent;
      s.useSettingsStore.setState((st) => {
        const p = st.providers.find((x) => x.id === "anthropic");
        p.apiKey = providerKey;
        p.baseUrl = baseUrl;
        p.enabled = true;
        st.activeModel = { providerId: "anthropic", modelId: "claude-sonnet-4-6" };
      });
      s.useSettingsStore.getState().setAuxiliaryWebSearch({ provider: "tavily", apiKey: searchKey, baseUrl: "" });
      s.useSettingsStore.getState().setAuxiliaryImageGen({ baseUrl: "", apiKey: imageKey, model: "dall-e-3" });
      const id = s.useChatStore.getState().createConversation(null);
      const messages = texts.flatMap((text, i) => [
        { id: `u${i}`, role: "user", content: text, timestamp: Date.now() + i },
        {
          id: `a${i}`,
          role: "assistant",
          content: `answer about ${text}`,
          timestamp: Date.now() + i,
          toolCalls: [
            {
              id: `call${i}`,
              name: "run_command",
              input: { command: `curl -H "x-api-key: ${headerKey}" ${text}`, env: { GH_TOKEN: github } },
              isExecuting: false,
              startTime: 0,
              result: `ran: ${texts[(i + 1) % texts.length]}`,
            },
          ],
        },
      ]);
      s.useChatStore.setState((st) => {
        st.conversations[id].messages = messages;
      });
    },
    { providerKey: PROVIDER_KEY, searchKey: SEARCH_KEY, imageKey: IMAGE_KEY, baseUrl: server.url, texts: TEXTS, headerKey: HEADER_KEY, github: GITHUB },
  );
}, TEST);

after(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

async function exportBundle() {
  const folder = path.join(home, "Downloads", "Tarnix-Diagnostic");
  const card = page.locator("[data-export-success]");
  if ((await card.count()) > 0) {
    await card.getByRole("button", { name: "Dismiss" }).click();
    await card.waitFor({ state: "detached", ...WAIT });
  }
  await page.locator("[data-export-button]").click();
  await page.locator("[data-export-success]").waitFor(WAIT);
  const name = (await page.locator("[data-bundle-name]").textContent()).trim();
  assert.ok((await readdir(folder)).includes(name), `${name} is in ${folder}`);
  return { name, bytes: await readFile(path.join(folder, name)) };
}

function assertNoSecret(files) {
  assert.ok(Object.keys(files).includes("conversation/messages.jsonl"));
  for (const [name, text] of Object.entries(files)) {
    for (const secret of SECRETS) assert.ok(!text.includes(secret), `${name} holds ${secret}`);
  }
}

describe("the diagnostics page", () => {
  test("its first open runs the free checks only, and the bundle leaks no secret with raw text off or on", TEST, async () => {
    await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().openSystemSettings("diagnostic"));
    await page.locator('[data-page="diagnostic"]').waitFor(WAIT);
    await page.waitForFunction(() => {
      const state = document.querySelector("[data-overall]")?.getAttribute("data-overall");
      return state !== undefined && state !== null && state !== "checking" && state !== "no-data";
    }, null, WAIT);
    // The folder probes ran and left nothing behind; the AI services wait for the user.
    assert.equal(await page.locator('[data-result-id="permissions:app-data"]').getAttribute("data-status"), "passed");
    await page.locator('[data-category="ai-services"] [data-not-run]').waitFor(WAIT);
    assert.equal(server.requests.length, 0, "no request reached the model service");
    const dataFolder = path.join(home, "Library", "Application Support", "com.tarnix.app");
    assert.deepEqual((await readdir(dataFolder)).filter((n) => n.startsWith("tarnix-diag-")), []);

    const off = await exportBundle();
    const offFiles = unzip(off.bytes);
    assertNoSecret(offFiles);
    const offLines = offFiles["conversation/messages.jsonl"].trimEnd().split("\n").map((l) => JSON.parse(l));
    assert.equal(offLines.length, 12);
    for (const line of offLines) {
      assert.match(line.content, /^\[text: \d+ chars\]$/);
      if (line.toolCalls) assert.match(line.toolCalls[0].result, /^\[text: \d+ chars\]$/);
    }

    // In serve mode the card offers the zip as a download of the page: the same bytes.
    const [download] = await Promise.all([page.waitForEvent("download", WAIT), page.getByRole("button", { name: "Download" }).click()]);
    assert.equal(download.suggestedFilename(), off.name);
    const downloaded = await readFile(await download.path());
    assert.ok(downloaded.equals(off.bytes), "the download is the bundle");

    await page.locator("[data-export]").getByRole("switch").click();
    const on = await exportBundle();
    const onFiles = unzip(on.bytes);
    assertNoSecret(onFiles);
    const onLines = onFiles["conversation/messages.jsonl"].trimEnd().split("\n").map((l) => JSON.parse(l));
    assert.equal(onLines[0].content, "my key is [REDACTED]");
    assert.equal(onLines[11].toolCalls[0].result, "ran: my key is [REDACTED]");
    assert.match(onFiles["README.txt"], /已包含 INCLUDED/);
    assert.equal(server.requests.length, 0, "exporting asked the model service nothing");
  });
});
