// The system settings as a new user meets them in serve mode: on a fresh host,
// with the guide put away, a first question without a model key leads to the
// settings. The user walks the tabs, makes the permission mode strict, turns
// network isolation on and adds a whitelist entry (a malformed one is refused
// with the error under the field), and switches the language, which relabels
// the tabs at once. After the host and the browser start again over the same
// home folder, the settings show the same choices.

import assert from "node:assert/strict";
import { readFile, rm } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { appDataDir, launchChromium, makeHome, sleep, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 120000 };
const VISIBLE_TABS = ["usage", "ai-services", "personal-memory", "soul", "sandbox", "general", "diagnostic", "feedback", "about"];

let home;
let host;
let browser;

async function openApp() {
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  await page.goto(host.url, { waitUntil: "load", ...WAIT });
  await page.waitForSelector("html[data-ready=true]", WAIT);
  return page;
}

/** Asks a first question: without a key for the chosen model, the settings open instead. */
async function askIntoSettings(page) {
  const composer = page.locator('[data-slot="composer"]').getByRole("textbox");
  await composer.click();
  await composer.fill("Hello");
  await composer.press("Enter");
  await page.locator("[data-settings-view]").waitFor(WAIT);
}

const tab = (page, id) => page.locator(`[data-settings-tab="${id}"]`);
const shownPage = (page) => page.locator("[data-settings-page]").getAttribute("data-settings-page");

/** Bounded wait until the host's kept records hold the settings that `check` wants. */
async function waitForKeptSettings(check, what) {
  const file = path.join(appDataDir(home), "kept-records.json");
  const deadline = Date.now() + WAIT.timeout;
  for (;;) {
    try {
      const records = JSON.parse(await readFile(file, "utf8")).records;
      if (check(JSON.parse(records["tarnix-settings"]).state)) return;
    } catch {
      // not written yet, or half way through a replace
    }
    if (Date.now() > deadline) assert.fail(`the kept settings do not hold ${what}`);
    await sleep(100);
  }
}

before(async () => {
  home = await makeHome("tarnix-settings-tabs-");
  browser = await launchChromium();
}, TEST);

after(async () => {
  await browser?.close();
  await host?.stop();
  if (home) await rm(home, { recursive: true, force: true });
});

test("the settings tabs: walked, changed, and the choices kept across a restart", TEST, async () => {
  host = await startServe({ env: { HOME: home } });
  let page = await openApp();
  await page.getByRole("button", { name: "Got it" }).click();
  await askIntoSettings(page);
  assert.equal(await shownPage(page), "ai-services", "the question without a key opens the AI services");

  // Every visible tab shows its own page and is the highlighted one.
  const ids = await page.locator("[data-settings-tab]").evaluateAll((tabs) => tabs.map((t) => t.dataset.settingsTab));
  assert.deepEqual(ids, VISIBLE_TABS);
  for (const id of VISIBLE_TABS) {
    await tab(page, id).click();
    assert.equal(await shownPage(page), id);
    assert.equal(await tab(page, id).getAttribute("aria-current"), "page");
  }

  // Security: strict mode, network isolation and the whitelist.
  await tab(page, "sandbox").click();
  await page.locator('[data-permission-mode="strict"]').click();
  assert.equal(await page.locator('[data-permission-mode="strict"]').getAttribute("aria-pressed"), "true");
  await page.locator('[data-card="network-isolation"] [role="switch"]').click();
  const field = page.locator('[data-slot="network-whitelist"] input');
  await field.fill("  *.Example.ORG ");
  await field.press("Enter");
  await page.locator('[data-whitelist-entry="*.example.org"]').waitFor(WAIT);
  assert.equal(await field.inputValue(), "");
  await field.fill("https://bad.test/path");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  const error = page.locator('[data-slot="whitelist-error"]');
  await error.waitFor(WAIT);
  assert.equal(await error.innerText(), "Enter the host name only, without a scheme such as http:// or a path");
  assert.deepEqual(
    await page.locator("[data-whitelist-entry]").evaluateAll((rows) => rows.map((r) => r.dataset.whitelistEntry)),
    ["*.example.org"],
  );

  // Preferences: the language relabels the tabs at once, there and back.
  await tab(page, "general").click();
  assert.equal(await tab(page, "general").innerText(), "Preferences");
  await page.locator('[data-slot="language"]').selectOption("zh-CN");
  await page.waitForFunction(() => document.querySelector('[data-settings-tab="general"]')?.textContent === "偏好", null, WAIT);
  assert.equal(await tab(page, "sandbox").innerText(), "安全");
  await page.locator('[data-slot="language"]').selectOption("en-US");
  await page.waitForFunction(() => document.querySelector('[data-settings-tab="general"]')?.textContent === "Preferences", null, WAIT);
  await page.locator('[data-slot="language"]').selectOption("zh-CN");
  await page.waitForFunction(() => document.querySelector('[data-settings-tab="general"]')?.textContent === "偏好", null, WAIT);

  await waitForKeptSettings(
    (s) =>
      s.language === "zh-CN" &&
      s.permissionMode === "strict" &&
      s.networkIsolationEnabled === true &&
      JSON.stringify(s.networkWhitelist) === JSON.stringify(["*.example.org"]),
    "the language, the permission mode and the whitelist",
  );

  // The host and the browser start again over the same home folder.
  await browser.close();
  await host.stop();
  host = await startServe({ env: { HOME: home } });
  browser = await launchChromium();
  page = await openApp();
  assert.equal(await page.getByRole("button", { name: "我知道了" }).count(), 0, "the guide stays away");
  await askIntoSettings(page);
  // The kept language applies once the kept settings are read, which may come after the first render.
  await page.waitForFunction(() => document.querySelector('[data-settings-tab="general"]')?.textContent === "偏好", null, WAIT);
  await tab(page, "general").click();
  assert.equal(await page.locator('[data-slot="language"]').inputValue(), "zh-CN");
  await tab(page, "sandbox").click();
  assert.equal(await page.locator('[data-permission-mode="strict"]').getAttribute("aria-pressed"), "true");
  assert.equal(await page.locator('[data-card="network-isolation"] [role="switch"]').getAttribute("aria-checked"), "true");
  assert.deepEqual(
    await page.locator("[data-whitelist-entry]").evaluateAll((rows) => rows.map((r) => r.dataset.whitelistEntry)),
    ["*.example.org"],
  );
});
