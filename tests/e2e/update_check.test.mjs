// The update check as a user of `tarnix --serve` meets it in Debian's
// Chromium: the loopback update server of tests/support stands in for the
// maker's (the test build reads its address from
// window.__TARNIX_TEST_BUILD_SETTINGS__). A newer release is announced once
// per start, the About page shows it and opens its page only under the
// download-page rule, and a forced check against a failing server says so.
//
// What the page asks the host's opener to open is caught on its way to the
// host (the POST of serve mode's command bridge) and answered there, so no
// browser is started on the machine running the tests.

import assert from "node:assert/strict";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { startUpdateServer } from "../support/update_server.mjs";
import { launchChromium, sleep, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 90000 };
const NEW_RELEASE = "Version 2.1.0 is out";
const OPEN_URL = "/ipc/" + encodeURIComponent("plugin:opener|open_url");

let server;
let host;
let browser;
const contexts = [];

before(async () => {
  server = await startUpdateServer();
  host = await startServe();
  browser = await launchChromium();
});

after(async () => {
  for (const context of contexts) await context.close().catch(() => {});
  await browser?.close();
  await host?.stop();
  await server?.close();
});

/**
 * A page of the app whose update server is `updateServer`. Every toast that
 * enters the page is counted (window.__toastsSeen); addresses handed to the
 * opener land in `opened`.
 */
async function openApp(updateServer, { fakeClock = false, viewport = { width: 1280, height: 860 } } = {}) {
  const context = await browser.newContext({ locale: "en-US", viewport });
  contexts.push(context);
  await context.addInitScript((settings) => {
    window.__TARNIX_TEST_BUILD_SETTINGS__ = settings;
    window.__toastsSeen = [];
    // Whether the page ever claimed to be up to date, however briefly.
    window.__upToDateSeen = false;
    new MutationObserver(() => {
      for (const line of document.querySelectorAll("[data-check-status]")) {
        if (/up to date/i.test(line.textContent)) window.__upToDateSeen = true;
      }
    }).observe(document, { childList: true, subtree: true, characterData: true });
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.nodeType !== 1) continue;
          const toasts = node.matches("[data-toast-type]") ? [node] : [...node.querySelectorAll("[data-toast-type]")];
          for (const toast of toasts) window.__toastsSeen.push(toast.textContent);
        }
      }
    }).observe(document, { childList: true, subtree: true });
  }, { updateServer });
  const opened = [];
  await context.route(
    (url) => url.pathname === OPEN_URL,
    async (route) => {
      opened.push(route.request().postDataJSON().url);
      await route.fulfill({ status: 200, contentType: "application/json", body: "null" });
    },
  );
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  if (fakeClock) await page.clock.install();
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", ...WAIT });
  await page.waitForSelector("html[data-ready=true]", WAIT);
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useSettingsStore === "function", null, WAIT);
  // The first start's guide is put away; the host keeps that for the later pages.
  if (!(await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().guideShown))) {
    await page.getByRole("button", { name: "Got it" }).click();
  }
  return { page, opened };
}

/** The About page through the settings view's tab. */
async function openAboutPage(page) {
  await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().openSystemSettings("general"));
  await page.locator("[data-settings-view]").getByRole("button", { name: "Version", exact: true }).click();
  await page.getByRole("button", { name: "Check for Updates" }).waitFor(WAIT);
}

/** Waits (bounded) until `check` holds. */
async function until(check, what) {
  const giveUp = Date.now() + WAIT.timeout;
  while (!(await check())) {
    if (Date.now() > giveUp) throw new Error(`gave up waiting: ${what}`);
    await sleep(50);
  }
}

describe("the update check", () => {
  test("a newer release is announced once per start; the scheduled check keeps it for the About page, which opens its page", TEST, async () => {
    const { page, opened } = await openApp(server.base("newer"), { fakeClock: true });
    const releasePage = `https://127.0.0.1:${server.port}/download/2.1.0`;

    // The notice 3 s after the frame mounted, with the first line of the notes.
    await page.clock.fastForward(3_000);
    const toast = page.locator("[data-toast-type=info]", { hasText: NEW_RELEASE });
    await toast.waitFor(WAIT);
    assert.match(await toast.textContent(), /Faster start/);
    assert.equal(server.count("newer"), 1);
    await toast.getByRole("button", { name: "Update now" }).click();
    await until(() => opened.length === 1, "the toast's action to open the release page");
    assert.deepEqual(opened, [releasePage]);

    // The scheduled check at 30 s asks again and announces nothing.
    await page.clock.fastForward(30_000);
    await until(() => server.count("newer") === 2, "the scheduled check at 30 s");
    await page.waitForFunction(
      () => window.__tarnixBench.agent.useSettingsStore.getState().updateInfo?.version === "2.1.0",
      null,
      WAIT,
    );
    const seen = await page.evaluate(() => window.__toastsSeen);
    assert.equal(seen.filter((text) => text.includes(NEW_RELEASE)).length, 1, `toasts seen: ${JSON.stringify(seen)}`);

    await openAboutPage(page);
    const card = page.locator("[data-update-card]");
    await card.waitFor(WAIT);
    assert.equal(await card.locator("[data-new-version]").textContent(), "v2.1.0");
    assert.equal(await card.locator("[data-release-notes] strong").textContent(), "Bold");
    await card.getByRole("button", { name: "Download Update" }).click();
    await until(() => opened.length === 2, "the About page's download button");
    assert.deepEqual(opened, [releasePage, releasePage]);
    assert.equal(await page.locator("[data-download-failed]").count(), 0);
  });

  test("a release page off the allowed hosts is refused with the failure line, from the About page and the toast", TEST, async () => {
    const hostile = `https://127.0.0.1:${server.port}@evil.example/tarnix.dmg`;
    server.set("hostile", { status: 200, body: { version: "2.2.0", notes: "Bigger", download_url: hostile } });
    const { page, opened } = await openApp(server.base("hostile"));

    const toast = page.locator("[data-toast-type=info]", { hasText: "Version 2.2.0 is out" });
    await toast.waitFor(WAIT);
    await toast.getByRole("button", { name: "Update now" }).click();

    await openAboutPage(page);
    await page.getByRole("button", { name: "Check for Updates" }).click();
    const card = page.locator("[data-update-card]");
    await card.waitFor(WAIT);
    await card.getByRole("button", { name: "Download Update" }).click();
    const failure = page.locator("[data-download-failed]");
    await failure.waitFor(WAIT);
    const text = await failure.textContent();
    assert.match(text, /Download failed/);
    assert.ok(text.includes(`Not opened: ${hostile} is not an https page`), text);
    await failure.getByRole("button", { name: "Retry" }).click();
    await failure.waitFor(WAIT);
    // The rule refuses before anything is sent to the host: neither page reached the opener.
    assert.deepEqual(opened, []);
  });

  /** An address on 127.0.0.1 where nothing listens: a port taken and let go again. */
  async function unreachableServer() {
    const probe = net.createServer();
    await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
    const { port } = probe.address();
    await new Promise((resolve) => probe.close(resolve));
    return `http://127.0.0.1:${port}`;
  }

  for (const [what, address, reason] of [
    ["an unreachable update server", async () => unreachableServer(), /connect/i],
    ["a server answering 500", async () => server.base("error"), /status 500/],
  ]) {
    test(`a forced check against ${what} stays failed with its reason and never says up to date`, TEST, async () => {
      const { page } = await openApp(await address(), { viewport: { width: 1280, height: 720 } });
      await openAboutPage(page);
      const status = page.locator("[data-check-status]");
      // Before any check the page claims nothing.
      assert.doesNotMatch(await status.textContent(), /up to date/i);

      await page.getByRole("button", { name: "Check for Updates" }).click();
      await page.locator("[data-check-status=error]").waitFor(WAIT);
      const shown = async () => ({
        line: await status.textContent(),
        reason: await status.locator("[data-check-failure-reason]").textContent(),
      });
      const first = await shown();
      assert.match(first.line, /Update check failed/);
      assert.match(first.reason, reason);
      assert.ok(await status.locator("[data-check-failure-reason]").isVisible());

      // Well past the old three seconds, the failure and its reason are still there.
      await sleep(4_000);
      assert.equal(await page.locator("[data-check-status=error]").count(), 1);
      assert.deepEqual(await shown(), first);
      assert.equal(await page.evaluate(() => window.__upToDateSeen), false, "the page said up to date");
    });
  }
});
