// A new user's first minutes in serve mode, in Debian's Chromium at 1280×720:
// a first Send while the chosen model has no key moves to the AI services
// with a toast naming the model and keeps the typed text; the add-service
// dialog's provider list lies wholly inside the dialog's visible body and the
// viewport, opened and while searching; and the dialog opened again after a
// Save starts clean. The scripted model server plays the OpenAI-style service.

import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { openai, startModelServer } from "../support/model_server.mjs";
import { composerField, dismissGuideIfShown, divertMemoryExtraction, openApp } from "./app.mjs";
import { launchChromium, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 90000 };
const VIEWPORT = { width: 1280, height: 720 };
const KEY = "sk-oai-first-steps-0123456789";

let home;
let server;
let host;
let browser;

before(async () => {
  home = await mkdtemp(path.join(tmpdir(), "tarnix-first-steps-"));
  server = divertMemoryExtraction(await startModelServer());
  server.handle("POST /v1/chat/completions", (request) =>
    request.body?.stream === false ? openai.completion({ content: "pong" }) : openai.stream(openai.answer({ content: "pong" })),
  );
  host = await startServe({ env: { HOME: home } });
  browser = await launchChromium();
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  await server?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

async function freshPage() {
  const opened = await openApp(browser, host, { context: { locale: "en-US", viewport: VIEWPORT }, timeout: WAIT.timeout });
  await dismissGuideIfShown(opened.page);
  return opened;
}

test("a first Send with a model that has no key moves to the AI services with a toast naming the model; the text stays", TEST, async () => {
  const { context, page } = await freshPage();
  try {
    const model = (await page.locator('[data-slot="model-button"]').innerText()).trim();
    assert.ok(model !== "", "the model button names the chosen model");
    const typed = "Sort my downloads, please";
    const composer = composerField(page);
    await composer.fill(typed);
    await composer.press("Enter");

    const toast = page.locator("[data-toast-type]", { hasText: "has no API key yet" });
    await toast.waitFor(WAIT);
    assert.equal(await toast.locator("text=" + `${model} has no API key yet. Add one in AI services.`).count(), 1, await toast.innerText());
    await page.locator("[data-ai-services-page]").waitFor(WAIT);

    await page.locator('[data-frame-control="back"]').click();
    await composerField(page).waitFor(WAIT);
    assert.equal(await composerField(page).inputValue(), typed);
    assert.equal(await page.locator('[data-role="user"]').count(), 0, "nothing was sent");
  } finally {
    await context.close();
  }
});

/**
 * The box of the provider list against the viewport, the dialog and the
 * dialog's scrolling body (the box's part outside that body is hidden).
 */
async function listPlacement(page) {
  return page.evaluate(() => {
    const list = document.querySelector("[data-provider-list]");
    const dialog = list.closest("[role=dialog]");
    let body = list.parentElement;
    while (body && body !== dialog && !/(auto|scroll|hidden)/.test(getComputedStyle(body).overflowY)) body = body.parentElement;
    const rect = (el) => {
      const r = el.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
    };
    return {
      list: rect(list),
      dialog: rect(dialog),
      body: rect(body),
      viewport: { top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth },
      options: list.querySelectorAll("[data-option]").length,
    };
  });
}

function assertInside(placement, what) {
  const { list } = placement;
  for (const frame of ["viewport", "dialog", "body"]) {
    const box = placement[frame];
    const inside = list.top >= box.top - 0.5 && list.bottom <= box.bottom + 0.5 && list.left >= box.left - 0.5 && list.right <= box.right + 0.5;
    assert.ok(inside, `${what}: the list ${JSON.stringify(list)} leaves the ${frame} ${JSON.stringify(box)}`);
  }
  assert.ok(list.bottom - list.top > 100, `${what}: the list is ${list.bottom - list.top}px tall`);
}

test("the provider list lies inside the viewport and the dialog; the dialog opened after a Save starts clean", TEST, async () => {
  const { context, page } = await freshPage();
  try {
    await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().openSystemSettings("ai-services"));
    const servicesPage = page.locator("[data-ai-services-page]");
    await servicesPage.waitFor(WAIT);
    const dialog = page.locator("[data-add-service-dialog]");
    const field = (label) => dialog.locator(`input[aria-label="${label}"]`);
    const button = (name) => dialog.getByRole("button", { name, exact: true });
    const select = dialog.locator("[data-provider-select]");

    await servicesPage.getByRole("button", { name: "Add AI Service" }).first().click();
    await dialog.waitFor(WAIT);
    await select.click();
    await dialog.locator("[data-provider-list]").waitFor(WAIT);
    const opened = await listPlacement(page);
    assertInside(opened, "opened");
    assert.equal(opened.options, 14);
    await dialog.locator('[data-option="__custom_openai__"]').click();

    // With an option chosen the body holds all the fields and scrolls; the list opened again still shows whole.
    await select.click();
    assertInside(await listPlacement(page), "opened again below the fields");
    await dialog.getByRole("textbox", { name: "Search providers..." }).fill("o");
    const searching = await listPlacement(page);
    assertInside(searching, "searching");
    assert.ok(searching.options > 0 && searching.options < 14, `${searching.options} options match "o"`);
    await dialog.locator('[data-option="__custom_openai__"]').click();

    // A whole service: key, address, a model, a passed test, then Save.
    await field("API Key").fill(KEY);
    await field("API URL").fill(server.url);
    await field("Enter model ID").fill("scripted-chat");
    await field("Enter model ID").press("Enter");
    await button("Validate Connection").click();
    await dialog.locator('[data-validation="ok"]').waitFor(WAIT);
    await button("Save").click();
    await dialog.waitFor({ state: "detached", ...WAIT });
    await servicesPage.locator("[data-provider-card]").filter({ hasText: "Custom API (OpenAI Compatible)" }).waitFor(WAIT);

    // Opened again: nothing of that service is left.
    await servicesPage.getByRole("button", { name: "Add AI Service" }).first().click();
    await dialog.waitFor(WAIT);
    assert.equal(await select.innerText(), "Select Provider");
    assert.equal(await field("Service Name").inputValue(), "");
    assert.equal(await field("API URL").count(), 0);
    assert.equal(await dialog.locator("[data-model-chip], [data-validation]").count(), 0);
    assert.equal(await button("Save").isDisabled(), true);
    assert.doesNotMatch(await dialog.innerText(), /Connected/);
    await select.click();
    await dialog.locator('[data-option="__custom_openai__"]').click();
    assert.equal(await field("API URL").inputValue(), "");
    assert.equal(await field("API Key").inputValue(), "");
    assert.equal(await button("Save").isDisabled(), true);
    assert.equal(await dialog.locator("[data-validation]").count(), 0);
  } finally {
    await context.close();
  }
});
