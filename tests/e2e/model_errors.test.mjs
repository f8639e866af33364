// What a user sees when the model service refuses: the page of
// `tarnix --serve` in Debian's Chromium, the scripted model server answering
// 401 and 429 (Anthropic's wire format) in the English interface, and a
// tool-using turn and a refused key in the Chinese interface.
//
// While a rate-limited call waits for its retry, the answer shows the wait
// and the retry's number; the service's "retry after" keeps the waits short.
// Each stage leaves a screenshot in a temporary folder, printed at the end.

import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { anthropic, startModelServer } from "../support/model_server.mjs";
import { divertMemoryExtraction, seedModelService, startConversation } from "./app.mjs";
import { REPO_ROOT, launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 90000 };
const KEY = "sk-e2e-errors-0123456789abcdefghij";
const MESSAGES_ROUTE = "POST /v1/messages";
const HAN = /\p{Script=Han}/u;
const HOMES = path.join(REPO_ROOT, "build", "e2e-homes");
const GUIDE_DISMISS = { "en-US": "Got it", "zh-CN": "我知道了" };

let home;
let workspace;
let shots;
let browser;
let server;
let host;
const shotList = [];

// The client library retries a refused call twice by itself; its waits
// follow the service's retry-after-ms. The loop's own waits follow the
// "retry after" of the service's message (one second).
const rateLimited = () =>
  anthropic.error(429, "Number of requests exceeds your rate limit. Please retry after 1 second.", {
    headers: { "retry-after-ms": "20" },
  });
const textAnswer = (text) => anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }] }));

async function openApp(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await page.waitForSelector("html[data-ready=true]", WAIT);
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, WAIT);
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  return page;
}

/** A page in the given language with the Anthropic provider pointed at the scripted server, in a fresh conversation. */
async function seeded(locale) {
  const context = await browser.newContext({ locale, viewport: { width: 1280, height: 860 } });
  const page = await openApp(context);
  await seedModelService(page, server.url, { apiKey: KEY });
  const id = await startConversation(page, workspace);
  // The first-run guide is put away; the host keeps that for every browser
  // profile, so only the first page of a run shows it.
  if (await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().guideShown)) return { context, page, id };
  await page.getByRole("button", { name: GUIDE_DISMISS[locale] }).click();
  return { context, page, id };
}

async function shot(page, name, what) {
  const file = path.join(shots, `${String(shotList.length + 1).padStart(2, "0")}-${name}.png`);
  await page.screenshot({ path: file, animations: "disabled" });
  shotList.push({ file, what });
}

async function ask(page, text) {
  const composer = page.locator('[data-slot="composer"]').getByRole("textbox");
  await composer.click();
  await composer.fill(text);
  await composer.press("Enter");
  await page.locator('[data-role="user"]').filter({ hasText: text }).last().waitFor(WAIT);
}

function settled(page, id) {
  return page.waitForFunction(
    (id) => {
      const status = window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status;
      return status !== undefined && status !== "running";
    },
    id,
    WAIT,
  );
}

const answerOf = (page) => page.locator('[data-role="assistant"]').last();

before(async () => {
  await mkdir(HOMES, { recursive: true });
  home = await mkdtemp(path.join(HOMES, "tarnix-errors-"));
  shots = await mkdtemp(path.join(tmpdir(), "tarnix-errors-shots-"));
  workspace = path.join(home, "Projects", "orchard");
  await mkdir(workspace, { recursive: true });
  await writeFile(path.join(workspace, "apples.txt"), "apples\n");
  browser = await launchChromium();
  server = divertMemoryExtraction(await startModelServer());
  host = await startServe({ env: { HOME: home } });
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
  if (shotList.length > 0) {
    console.log(`screenshots in ${shots}:`);
    for (const { file, what } of shotList) console.log(`  ${path.basename(file)}: ${what}`);
  }
});

describe("the English interface", () => {
  test("a refused key (401): what happened, what to do, and the service's own words without its JSON", TEST, async (t) => {
    server.reset();
    const { context, page, id } = await seeded("en-US");
    t.after(() => context.close());
    server.enqueue(MESSAGES_ROUTE, anthropic.error(401, "invalid x-api-key"));
    await ask(page, "Hello?");
    await settled(page, id);

    const shown = await answerOf(page).innerText();
    console.log(`shown for a 401:\n${shown}`);
    assert.ok(
      shown.includes("The model service refused the API key (HTTP 401). Check the key of this service in Settings → AI Services."),
      shown,
    );
    assert.ok(shown.includes("The service said: invalid x-api-key"), shown);
    for (const raw of ["{", "authentication_error", KEY]) assert.ok(!shown.includes(raw), `"${raw}" is not shown:\n${shown}`);
    assert.equal(server.requests.length, 1, "a refused key is not retried");
    await shot(page, "401", "a 401 in the English interface: the advice and the service's message");
  });

  test("rate-limited (429) until the retries run out: the wait and the retry's number show, then what to do", TEST, async (t) => {
    server.reset();
    const { context, page, id } = await seeded("en-US");
    t.after(() => context.close());
    server.handle(MESSAGES_ROUTE, () => rateLimited());
    await ask(page, "Are you there?");

    const status = page.locator('[data-turn-status="rate-limited"]');
    await status.filter({ hasText: "retry 1 in 1s" }).waitFor(WAIT);
    const first = await status.innerText();
    console.log(`status while the first retry waits: ${first}`);
    assert.match(first, /^The model service is limiting requests: retry 1 in 1s/);
    assert.equal(await page.locator("[data-turn-thinking]").count(), 0, "not just Thinking");
    await shot(page, "429-waiting", "the first retry of a rate-limited call waiting: its number and its wait");
    await status.filter({ hasText: "retry 2 in 1s" }).waitFor(WAIT);

    await settled(page, id);
    assert.equal(await status.count(), 0, "the wait's status is gone once the run ended");
    const shown = await answerOf(page).innerText();
    console.log(`shown after the retries ran out:\n${shown}`);
    assert.ok(shown.includes("The model service is limiting requests (HTTP 429) and kept refusing after the retries."), shown);
    assert.ok(shown.includes("The service said: Number of requests exceeds your rate limit. Please retry after 1 second."), shown);
    assert.ok(!shown.includes("rate_limit_error"), shown);
    await shot(page, "429-failed", "a call still rate-limited after its retries: the advice and the service's message");
  });

  test("rate-limited (429) once, then answered: the status goes back and the answer shows", TEST, async (t) => {
    server.reset();
    const { context, page, id } = await seeded("en-US");
    t.after(() => context.close());
    // The first call and the library's two retries of it are refused; the loop's retry goes through.
    server.enqueue(MESSAGES_ROUTE, rateLimited(), rateLimited(), rateLimited(), textAnswer("Yes, I am here."));
    await ask(page, "Still there?");

    const status = page.locator('[data-turn-status="rate-limited"]');
    await status.filter({ hasText: "retry 1 in 1s" }).waitFor(WAIT);
    await answerOf(page).getByText("Yes, I am here.").waitFor(WAIT);
    await settled(page, id);
    assert.equal(await status.count(), 0);
    const agentStatus = await page.evaluate(() => window.__tarnixBench.agent.useChatStore.getState().agentStatus);
    assert.notEqual(agentStatus, "rate-limited");
    assert.equal(server.requests.length, 4);
    await shot(page, "429-recovered", "a call rate-limited once, answered on the retry");
  });
  test("an address nothing answers at: the address is named, with what to check", TEST, async (t) => {
    server.reset();
    const { context, page, id } = await seeded("en-US");
    t.after(() => context.close());
    // A port that was just free: nothing listens there.
    const closed = await new Promise((resolve) => {
      const probe = net.createServer().listen(0, "127.0.0.1", () => {
        const { port } = probe.address();
        probe.close(() => resolve(`http://127.0.0.1:${port}`));
      });
    });
    await page.evaluate((baseUrl) => {
      window.__tarnixBench.agent.useSettingsStore.setState((st) => {
        st.providers.find((x) => x.id === "anthropic").baseUrl = baseUrl;
      });
    }, closed);
    await ask(page, "Anyone home?");
    await settled(page, id);
    const shown = await answerOf(page).innerText();
    console.log(`shown for an address nothing answers at:\n${shown}`);
    assert.ok(
      shown.includes(`Cannot reach the model service at ${closed}. Check that the address is right, that the service is running and that this computer is online.`),
      shown,
    );
    assert.ok(!shown.includes(KEY), shown);
    await shot(page, "unreachable", "a model service address that nothing answers at, named in the advice");
  });
});

describe("the Chinese interface", () => {
  test("a tool-using turn shows no English label the tables have, and a refused key is explained in Chinese", TEST, async (t) => {
    server.reset();
    const { context, page, id } = await seeded("zh-CN");
    t.after(() => context.close());
    server.enqueue(
      MESSAGES_ROUTE,
      anthropic.stream(
        anthropic.message({
          blocks: [
            { type: "text", text: "我看一下。" },
            { type: "tool_use", id: "toolu_zh_1", name: "list_directory", input: { path: workspace } },
          ],
          stopReason: "tool_use",
        }),
      ),
      textAnswer("文件夹里有 apples.txt。"),
    );
    await ask(page, "项目文件夹里有什么？");
    await answerOf(page).getByText("文件夹里有 apples.txt。").waitFor(WAIT);
    await settled(page, id);

    const group = answerOf(page);
    const timeline = group.locator('[data-execution-timeline][data-mode="collapsed"]');
    await timeline.waitFor(WAIT);
    await timeline.locator(':scope > button[aria-expanded="false"]').click();
    const step = group.locator("[data-timeline-step]").first();
    await step.waitFor(WAIT);
    assert.equal(await step.locator("[data-step-label]").textContent(), "列出 orchard");
    await step.getByRole("button", { name: "结果" }).click();
    await step.locator("[data-detail-block] pre").filter({ hasText: "apples.txt" }).waitFor(WAIT);
    const turn = await group.innerText();
    for (const english of ["List ", "Result", "Script", "Called tool", "Thinking", "Run "]) {
      assert.ok(!turn.includes(english), `"${english}" is not shown in the Chinese interface:\n${turn}`);
    }
    await shot(page, "zh-tool-turn", "a list_directory step in the Chinese interface, opened: label and headers in Chinese");

    server.enqueue(MESSAGES_ROUTE, anthropic.error(401, "invalid x-api-key"));
    await ask(page, "你好？");
    await settled(page, id);
    const refused = await answerOf(page).innerText();
    console.log(`shown for a 401 in Chinese:\n${refused}`);
    assert.ok(refused.includes("模型服务拒绝了 API Key（HTTP 401）。请在「设置 → AI 服务」中检查该服务的 Key。"), refused);
    assert.ok(refused.includes("服务返回的信息：invalid x-api-key"), refused);
    assert.ok(HAN.test(refused));
    await shot(page, "zh-401", "a 401 in the Chinese interface");
  });
});
