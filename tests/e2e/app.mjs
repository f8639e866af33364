// The steps the browser tests take in the application's page again and
// again: open the page of a serve-mode host (with the test build's hooks,
// ?bench=1), put the quick-start guide away, point a model service at the
// scripted server, send a message through the composer and wait for the
// assistant's reply; script the model's tool calls, answer an approval card
// and read the run's steps off the timeline.

import assert from "node:assert/strict";

import { anthropic, openai } from "../support/model_server.mjs";

/** The key every test's model service is given (the scripted server takes any). */
export const TEST_API_KEY = "sk-e2e-0123456789abcdefghij";

/** The model service the tests seed: Anthropic's, on the scripted server. */
const PROVIDER = "anthropic";
const MODEL = "claude-sonnet-4-6";

const DEFAULT_WAIT = 15000;

/** The first line of the system prompt of the memory extraction that follows a finished run. */
export const MEMORY_EXTRACTION_ROLE = "你是一个记忆提取助手。";

/** The system prompt of a model request, in either service's shape. */
export function systemPromptOf(body) {
  if (!body) return "";
  if (typeof body.system === "string") return body.system;
  if (Array.isArray(body.system)) return body.system.map((b) => b.text ?? "").join("\n");
  const first = body.messages?.[0];
  return first?.role === "system" ? (typeof first.content === "string" ? first.content : JSON.stringify(first.content)) : "";
}

/** Whether a request the scripted server recorded is the memory extraction after a run. */
export function isMemoryExtraction(record) {
  return systemPromptOf(record.body).startsWith(MEMORY_EXTRACTION_ROLE);
}

/**
 * Answers the memory extraction that follows every finished run of
 * four messages or more with "nothing worth keeping", apart from the
 * requests a test scripts and counts (they are in `server.diverted`).
 * Returns the server.
 */
export function divertMemoryExtraction(server) {
  server.divert(isMemoryExtraction, (record) =>
    record.path.endsWith("/chat/completions") ? openai.stream(openai.answer({ content: "[]" })) : textReply("[]"),
  );
  return server;
}

/**
 * Opens `host`'s page in a new context of `browser` and waits until it is
 * ready: the page marked ready, the agent's hooks loaded (and `ready`, a
 * function run in the page, true when given), the conversation index merged.
 * `setup`, when given, is run on the new context before its page opens.
 * Errors thrown in the page are collected in `pageErrors`.
 * Returns { context, page, pageErrors }.
 */
export async function openApp(browser, host, { context: contextOptions = {}, timeout = DEFAULT_WAIT, ready, setup } = {}) {
  const context = await browser.newContext(contextOptions);
  // What the context needs before the page opens (init scripts, permissions).
  if (setup) await setup(context);
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", timeout });
  await page.waitForSelector("html[data-ready=true]", { timeout });
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, { timeout });
  if (ready) await page.waitForFunction(ready, null, { timeout });
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  return { context, page, pageErrors };
}

/** Puts the quick-start guide away as a user does ("Got it"). */
export async function dismissGuide(page) {
  await page.getByRole("button", { name: "Got it" }).click();
}

/** Puts the quick-start guide away when this home folder has not seen it yet. */
export async function dismissGuideIfShown(page) {
  if (!(await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().guideShown))) {
    await dismissGuide(page);
  }
}

/**
 * Makes the model service at `baseUrl` (the scripted server) the active one:
 * Anthropic's, enabled, with a key, and its model chosen. `settings`, when
 * given, are set in the same change (a permission mode, a context window).
 */
export async function seedModelService(page, baseUrl, { apiKey = TEST_API_KEY, settings = {} } = {}) {
  await page.evaluate(
    ({ apiKey, baseUrl, provider, model, settings }) => {
      window.__tarnixBench.agent.useSettingsStore.setState((st) => {
        const p = st.providers.find((x) => x.id === provider);
        p.apiKey = apiKey;
        p.baseUrl = baseUrl;
        p.enabled = true;
        st.activeModel = { providerId: provider, modelId: model };
        Object.assign(st, settings);
      });
    },
    { apiKey, baseUrl, provider: PROVIDER, model: MODEL, settings },
  );
}

/** The composer's text field. */
export function composerField(page) {
  return page.locator('[data-slot="composer"]').getByRole("textbox");
}

/** Types `text` into the composer and sends it with Enter. */
export async function sendMessage(page, text) {
  const composer = composerField(page);
  await composer.fill(text);
  await composer.press("Enter");
}

/** Waits until the last assistant message shows `text`. */
export async function waitForReply(page, text, { timeout } = {}) {
  await page.locator('[data-role="assistant"]').last().getByText(text).waitFor(timeout ? { timeout } : undefined);
}

/** Opens the sidebar with the top bar's button when it is hidden. */
export async function showSidebar(page) {
  const show = page.getByRole("button", { name: "Show sidebar" });
  if (await show.count()) await show.click();
  await page.locator('[data-slot="sidebar"]').waitFor();
}

/** Starts a conversation (in `folder`, which makes it the workspace, when given); returns its id. */
export async function startConversation(page, folder) {
  return page.evaluate((folder) => window.__tarnixBench.agent.useChatStore.getState().createConversation(folder), folder);
}

/** Waits until the assistant's last words show and conversation `id`'s run has completed. */
export async function waitForRunEnd(page, id, lastWords, { timeout = DEFAULT_WAIT } = {}) {
  await waitForReply(page, lastWords, { timeout });
  await page.waitForFunction(
    (id) => window.__tarnixBench.agent.useChatStore.getState().conversations[id]?.status === "completed",
    id,
    { timeout },
  );
}

let toolCallCount = 0;

/** A scripted model reply (Anthropic's stream) that calls tool `name` with `input`. */
export function toolCall(name, input) {
  return anthropic.stream(
    anthropic.message({ blocks: [{ type: "tool_use", id: `toolu_e2e_${++toolCallCount}`, name, input }], stopReason: "tool_use" }),
  );
}

/** A scripted model reply (Anthropic's stream) of plain text that ends the run. */
export function textReply(text) {
  return anthropic.stream(anthropic.message({ blocks: [{ type: "text", text }] }));
}

/** The tool results a model request carries in its last message (`body`, as the scripted server records it), as text. */
export function toolResults(body) {
  const last = body.messages.at(-1);
  return (Array.isArray(last.content) ? last.content : [])
    .filter((b) => b.type === "tool_result")
    .map((b) => (typeof b.content === "string" ? b.content : b.content.filter((c) => c.type === "text").map((c) => c.text).join("")));
}

/** The approval card a command or a sensitive tool shows before it runs. */
const APPROVAL_CARD = '[data-slot="command-confirm-card"]';
export function approvalCard(page) {
  return page.locator(APPROVAL_CARD);
}

/**
 * Waits until the approval card that showed `shown` (the text `approvalShown`
 * read) is answered: gone, or showing the next request. The next request can
 * follow faster than a wait for the card to go away polls, so that wait alone
 * can miss the gap and then wait on the next card until it times out.
 */
export async function approvalAnswered(page, shown, { timeout = DEFAULT_WAIT } = {}) {
  await page.waitForFunction(
    ([selector, text]) => {
      const card = document.querySelector(selector);
      return !card || (card.querySelector('[data-slot="command-text"]') ?? card).textContent !== text;
    },
    [APPROVAL_CARD, shown],
    { timeout },
  );
}

/** What tells the request on the approval card from the next one: its command, or all its text. */
export async function approvalShown(page) {
  return page.evaluate((selector) => {
    const card = document.querySelector(selector);
    return card ? (card.querySelector('[data-slot="command-text"]') ?? card).textContent : null;
  }, APPROVAL_CARD);
}

/** Waits for the approval card and answers it with its button `answer` ("Confirm" or "Cancel"). */
export async function answerApproval(page, answer, { timeout = DEFAULT_WAIT } = {}) {
  const card = approvalCard(page);
  await card.waitFor({ timeout });
  await card.getByRole("button", { name: answer }).click();
}

/**
 * Opens the last run's steps as a user does (the timeline, "Show more",
 * every block) and reads them off the page: each step's label and status,
 * its blocks (label and the text they show) and all the blocks' text.
 */
export async function openSteps(page, { timeout = DEFAULT_WAIT } = {}) {
  const group = page.locator('[data-role="assistant"]').last();
  // A finished run's timelines close by themselves; then the user opens them.
  await page.waitForFunction(() => {
    const groups = document.querySelectorAll('[data-role="assistant"]');
    const timelines = [...(groups[groups.length - 1]?.querySelectorAll("[data-execution-timeline]") ?? [])];
    return timelines.length > 0 && timelines.every((t) => t.getAttribute("data-mode") === "collapsed");
  }, null, { timeout });
  // Each click takes its button out of the closed ones; the bound only guards against a loop.
  const openAll = async (closed) => {
    for (let i = 0; i < 50 && (await closed.count()) > 0; i++) await closed.first().click();
    assert.equal(await closed.count(), 0, "every part opened");
  };
  await openAll(group.locator('[data-execution-timeline] > button[aria-expanded="false"]'));
  await openAll(group.getByRole("button", { name: "Show more" }));
  await openAll(group.locator('[data-detail-block] > button[aria-expanded="false"]'));
  return group.locator("[data-timeline-step]").evaluateAll((steps) =>
    steps.map((step) => {
      const blocks = [...step.querySelectorAll("[data-detail-block]")];
      return {
        label: step.querySelector("[data-step-label]")?.textContent ?? "",
        status: step.getAttribute("data-status"),
        blocks: blocks.map((block) => ({
          label: block.querySelector("button")?.textContent ?? "",
          text: block.querySelector("pre")?.textContent ?? "",
        })),
        text: blocks.map((block) => block.textContent ?? "").join("\n"),
      };
    }),
  );
}
