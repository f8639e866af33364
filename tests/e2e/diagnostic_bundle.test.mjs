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
import { approvalAnswered, approvalCard, approvalShown, divertMemoryExtraction, seedModelService, sendMessage, startConversation, textReply, toolCall, waitForReply } from "./app.mjs";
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

// Secrets that ride in addresses, headers, arguments and the tool inputs of a run.
const BASE_URL_KEY = "BaseUrlKey7Hx2Lm9Pq4Rt";
const GATEWAY_KEY = "gw-e2e-provider-key-31c8d0";
const QUERY_KEY = "QueryKey3Vn8Wc1Zy6Ud";
const SESSION_ID = "SessionId5Fg7Hj9Kl2Mn";
const DB_PASSWORD = "DbPass4Qw8Er2Ty6Ui";
const PATH_TOKEN = "PathTok6As1Df3Gh5Jk";
const MCP_HEADER = "McpHeader9Zx7Cv5Bn3";
const MCP_ENV = "McpEnv2Lk4Jh6Gf8Ds";
const DATABASE_URL = `postgres://app:${DB_PASSWORD}@db.internal:5432/main`;
const RUN_SECRETS = [BASE_URL_KEY, GATEWAY_KEY, QUERY_KEY, SESSION_ID, DB_PASSWORD, PATH_TOKEN, MCP_HEADER, MCP_ENV];

const TEXTS = [
  `my key is ${OPENAI}`,
  `session ${JWT}`,
  `Authorization: Bearer ${BEARER}`,
  `clone with ${GITHUB}`,
  `maps ${GOOGLE}`,
  `curl -H "x-api-key: ${HEADER_KEY}" https://api.example.com/v1`,
];

/** The entries of a zip file (stored or deflated) as text. */
function unzip(buffer) {
  return Object.fromEntries(Object.entries(unzipBytes(buffer)).map(([name, bytes]) => [name, bytes.toString("utf8")]));
}

/** The entries of a zip file (stored or deflated), read through its central directory, as bytes. */
function unzipBytes(buffer) {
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
    files[name] = method === 8 ? inflateRawSync(raw) : raw;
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
  await seedModelService(page, server.url, { apiKey: PROVIDER_KEY });
  await page.evaluate(
    ({ searchKey, imageKey }) => {
      const s = window.__tarnixBench.agent;
      s.useSettingsStore.getState().setAuxiliaryWebSearch({ provider: "tavily", apiKey: searchKey, baseUrl: "" });
      s.useSettingsStore.getState().setAuxiliaryImageGen({ baseUrl: "", apiKey: imageKey, model: "dall-e-3" });
    },
    { searchKey: SEARCH_KEY, imageKey: IMAGE_KEY },
  );
  const conversationId = await startConversation(page, null);
  await page.evaluate(
    ({ id, texts, headerKey, github }) => {
      const s = window.__tarnixBench.agent;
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
    { id: conversationId, texts: TEXTS, headerKey: HEADER_KEY, github: GITHUB },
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

  test("keys in addresses, MCP headers and arguments, and the tool inputs of a run stay out of the bundle; where things lead stays in", TEST, async () => {
    await page.evaluate(
      ({ baseUrl, gatewayKey, pathToken, mcpHeader, mcpEnv, databaseUrl }) => {
        const s = window.__tarnixBench;
        s.agent.useSettingsStore.setState((st) => {
          const p = st.providers.find((x) => x.id === "openai");
          p.baseUrl = baseUrl;
          p.apiKey = gatewayKey;
        });
        const mcp = s.mcp.useMcpStore.getState();
        mcp.addServer({
          name: "remote",
          transport: "http",
          url: `https://mcp.example.com/u/${pathToken}/sse`,
          headers: { Authorization: `Bearer ${mcpHeader}`, "X-Api-Key": mcpHeader, Accept: "text/event-stream" },
          enabled: false,
        });
        mcp.addServer({
          name: "postgres",
          command: "npx",
          args: ["-y", "@modelcontextprotocol/server-postgres", databaseUrl],
          env: { DATABASE_URL: databaseUrl, PGPASSWORD: mcpEnv },
          enabled: false,
        });
        s.agent.useSettingsStore.getState().closeSystemSettings();
        s.agent.useChatStore.getState().createConversation(null);
      },
      {
        baseUrl: `https://gateway.example.com:8443/openai/v1?key=${BASE_URL_KEY}`,
        gatewayKey: GATEWAY_KEY,
        pathToken: PATH_TOKEN,
        mcpHeader: MCP_HEADER,
        mcpEnv: MCP_ENV,
        databaseUrl: DATABASE_URL,
      },
    );

    // The model runs a command and fetches an address whose inputs (and so
    // their results) hold a query key, a session cookie and a database
    // address with its password.
    server.handle("GET /echo", () => ({ body: `echo key=${QUERY_KEY}\nCookie: sid=${SESSION_ID}\n` }));
    const command = `printf '%s\\n' "https://api.example.com/v1/data?key=${QUERY_KEY}" "Cookie: sid=${SESSION_ID}" "${DATABASE_URL}"`;
    server.enqueue(
      "POST /v1/messages",
      toolCall("run_command", { command }),
      toolCall("http_fetch", { url: `${server.url}/echo?key=${QUERY_KEY}`, headers: { Cookie: `sid=${SESSION_ID}` } }),
      textReply("Fetched and printed."),
    );
    await sendMessage(page, "Check the database and the data service.");
    // Whatever asks first is allowed, as the user would.
    const card = approvalCard(page);
    const done = page.locator('[data-role="assistant"]').last().getByText("Fetched and printed.");
    for (let i = 0; i < 5 && !(await done.isVisible()); i++) {
      await Promise.race([card.waitFor(WAIT), done.waitFor(WAIT)]);
      if (await card.isVisible()) {
        const shown = await approvalShown(page);
        await card.getByRole("button", { name: "Confirm" }).click();
        await approvalAnswered(page, shown, WAIT);
      }
    }
    await waitForReply(page, "Fetched and printed.");
    const calls = await page.evaluate(() => {
      const chat = window.__tarnixBench.agent.useChatStore.getState();
      return chat.conversations[chat.activeConversationId].messages.flatMap((m) => m.toolCalls ?? []).map((c) => ({ name: c.name, result: c.result ?? "" }));
    });
    assert.deepEqual(calls.map((c) => c.name), ["run_command", "http_fetch"]);
    assert.ok(calls[0].result.includes(DB_PASSWORD), `the command printed its inputs: ${calls[0].result}`);

    await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().openSystemSettings("diagnostic"));
    await page.locator('[data-page="diagnostic"]').waitFor(WAIT);
    const exported = [];
    for (const raw of [false, true]) {
      const toggle = page.locator("[data-export]").getByRole("switch");
      if ((await toggle.getAttribute("aria-checked")) !== String(raw)) await toggle.click();
      exported.push({ raw, entries: unzipBytes((await exportBundle()).bytes) });
    }
    for (const { raw, entries } of exported) {
      assert.ok(entries["conversation/messages.jsonl"], "the conversation is in the bundle");
      for (const [name, bytes] of Object.entries(entries)) {
        for (const secret of [...RUN_SECRETS, ...SECRETS]) {
          assert.ok(!bytes.includes(Buffer.from(secret)), `${name} (raw text ${raw}) holds ${secret}`);
        }
      }
      // A tester still sees where things lead and which tools ran with what.
      const files = Object.fromEntries(Object.entries(entries).map(([name, bytes]) => [name, bytes.toString("utf8")]));
      const openai = JSON.parse(files["settings/providers.json"]).find((p) => p.id === "openai");
      assert.equal(openai.baseUrl, "https://gateway.example.com:8443/[REDACTED]");
      const servers = Object.fromEntries(JSON.parse(files["mcp/servers.json"]).map((e) => [e.name, e]));
      assert.equal(servers.remote.url, "https://mcp.example.com/[REDACTED]");
      assert.deepEqual(servers.remote.headers, { Authorization: "", "X-Api-Key": "", Accept: "" });
      assert.deepEqual(servers.postgres.args, ["-y", "@modelcontextprotocol/server-postgres", "postgres://[REDACTED]@db.internal:5432/main"]);
      const inputs = files["conversation/messages.jsonl"].trimEnd().split("\n").map((l) => JSON.parse(l)).flatMap((m) => m.toolCalls ?? []);
      assert.deepEqual(inputs.map((c) => c.name), ["run_command", "http_fetch"]);
      assert.equal(
        inputs[0].input.command,
        `printf '%s\\n' "https://api.example.com/v1/data?key=[REDACTED]" "Cookie: [REDACTED]" "postgres://[REDACTED]@db.internal:5432/main"`,
      );
      assert.equal(inputs[1].input.url, `${server.url}/echo?key=[REDACTED]`);
      assert.equal(inputs[1].input.headers.Cookie, "[REDACTED]");
    }
  });
});
