// The application frame in a real browser: Debian's Chromium on the page of
// `tarnix --serve`. The order in which start-up runs its steps (each step is
// announced on the page's console as "[startup] <step>"), the quick-start
// guide of a first start that does not come back at the next start of the
// host over the same home folder, and a close request answered through the
// close dialog.

import assert from "node:assert/strict";
import { readFile, rm } from "node:fs/promises";
import path from "node:path";
import { after, before, test } from "node:test";

import { appDataDir, launchChromium, makeHome, sleep, startServe } from "./host.mjs";

const WAIT = { timeout: 15000 };
const TEST = { timeout: 90000 };

let browser;

before(async () => {
  browser = await launchChromium();
}, TEST);
after(async () => {
  await browser?.close();
});

/** Opens the interface of `host` in `context`; resolves with the page and its console lines. */
async function openApp(context, host, query = "") {
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT.timeout);
  const lines = [];
  const errors = [];
  page.on("console", (m) => lines.push(m.text()));
  page.on("pageerror", (e) => errors.push(e.message));
  const response = await page.goto(host.url + query, { waitUntil: "load", ...WAIT });
  assert.equal(response.status(), 200);
  await page.waitForSelector("html[data-ready=true]", WAIT);
  return { page, lines, errors };
}

const guide = (page) => page.getByRole("dialog", { name: "Quick Start" });

/**
 * A member of the settings record that serve mode keeps in the host's data
 * folder, once it holds `expected` (bounded wait); the last value read.
 */
async function keptSetting(appData, key, expected) {
  const deadline = Date.now() + WAIT.timeout;
  let value;
  for (;;) {
    try {
      const records = JSON.parse(await readFile(path.join(appData, "kept-records.json"), "utf8")).records;
      value = JSON.parse(records["tarnix-settings"]).state[key];
    } catch {
      value = undefined;
    }
    if (value === expected || Date.now() > deadline) return value;
    await sleep(100);
  }
}

/** Asserts that `steps` were announced, each after the one before it; returns their positions. */
function assertInOrder(announced, steps, what) {
  const positions = steps.map((step) => announced.indexOf(step));
  const missing = steps.filter((_, i) => positions[i] < 0);
  assert.deepEqual(missing, [], `${what}: steps never announced\n${announced.join("\n")}`);
  for (let i = 1; i < positions.length; i++) {
    assert.ok(positions[i] > positions[i - 1], `${what}: "${steps[i]}" came before "${steps[i - 1]}"\n${announced.join("\n")}`);
  }
  return positions;
}

const MODULE_STEPS = ["initPlatform", "overlay scroll indicator", "render App"];
const AFTER_PLATFORM = ["startNetworkProxy", "ensureUserDirs"];
// The frame's effects; the two start-up sets wait until the page is ready, so they follow.
const FRAME_EFFECTS = [
  "focus listener",
  "pet-resync-request listener",
  "close-requested listener",
  "behavior sensor off",
  "workspace request guard",
  "update checks",
  "rejection filter",
  "window title",
  "update notice",
];
const FIRST_SET = [
  "update notice",
  "registerBuiltinTools",
  "installWriteFileGuard",
  "discovery refresh",
  "connectEnabledMcpServers",
  "bootstrapSecrets",
  "initNotifications",
  "setNoticeContextProvider",
  "initSidebarBadgeChannel",
  "installMenubarNoticeChannel",
  "installSystemNoticeChannels",
  "refreshFocusProbes",
  "startPetStatusBridge",
  "startFileWatchRules",
  "skill drafts",
  "backfillProjectIds",
  "loadIMPlugins",
];
const SECOND_SET = [
  "loadIMPlugins",
  "schedulerEngine",
  "triggerEngine",
  "imRouter",
  "pruneOrphanedImSessions",
  "migrateMemdirIfNeeded",
  "initConversationStorage",
  "recoverInterruptedRuns",
  "startInboundDispatcher",
  "startTrayImSync",
  "startFeishuWsManager",
];

test("start-up runs its steps in their order, once each", TEST, async () => {
  const host = await startServe();
  const context = await browser.newContext();
  try {
    const { page, lines, errors } = await openApp(context, host);
    const announced = () => lines.filter((l) => l.startsWith("[startup] ")).map((l) => l.slice("[startup] ".length));
    const expected = new Set([...MODULE_STEPS, ...AFTER_PLATFORM, ...FRAME_EFFECTS, ...FIRST_SET, ...SECOND_SET]);
    const deadline = Date.now() + WAIT.timeout;
    while ([...expected].some((s) => !announced().includes(s)) && Date.now() < deadline) await page.waitForTimeout(50);
    const steps = announced();

    const [, , rendered] = assertInOrder(steps, MODULE_STEPS, "module start-up");
    assertInOrder(steps, ["initPlatform", ...AFTER_PLATFORM], "after platform detection");
    const [firstEffect] = assertInOrder(steps, FRAME_EFFECTS, "the frame's effects");
    assert.ok(firstEffect > rendered, "the frame's effects run after it was rendered");
    assertInOrder(steps, FIRST_SET, "the first start-up set, after the frame's effects");
    assertInOrder(steps, SECOND_SET, "the second start-up set");
    for (const step of expected) {
      assert.equal(steps.filter((s) => s === step).length, 1, `"${step}" ran more than once\n${steps.join("\n")}`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await host.stop();
  }
});

test("the quick-start guide opens at the first start and not at the next start over the same home", TEST, async () => {
  const home = await makeHome("tarnix-frame-");
  const context = await browser.newContext();
  try {
    const first = await startServe({ env: { HOME: home } });
    try {
      const { page } = await openApp(context, first);
      // Open as soon as the frame is up.
      assert.equal(await guide(page).count(), 1);
      await guide(page).getByText("Configure API Key").waitFor(WAIT);
      await page.getByRole("button", { name: "Got it" }).click();
      await guide(page).waitFor({ state: "detached", ...WAIT });
      assert.equal(await keptSetting(appDataDir(home), "guideShown", true), true);
      await page.close();
    } finally {
      await first.stop();
    }

    // The same home: the settings the host keeps carry over.
    const second = await startServe({ env: { HOME: home }, args: ["--port", String(first.port)] });
    try {
      assert.equal(second.port, first.port);
      const { page } = await openApp(context, second);
      await page.getByRole("button", { name: "Hide sidebar" }).waitFor(WAIT);
      assert.equal(await guide(page).count(), 0);

      // A profile that never closed it sees the same settings: the host keeps them, not the browser.
      const fresh = await browser.newContext();
      try {
        const { page: other } = await openApp(fresh, second);
        await other.getByRole("button", { name: "Hide sidebar" }).waitFor(WAIT);
        assert.equal(await guide(other).count(), 0);
      } finally {
        await fresh.close();
      }
    } finally {
      await second.stop();
    }
  } finally {
    await context.close();
    await rm(home, { recursive: true, force: true });
  }
});

test("a close request opens the close dialog; the remembered choice answers the next one", TEST, async () => {
  const host = await startServe();
  const context = await browser.newContext();
  try {
    const { page } = await openApp(context, host, "&bench=1");
    await page.getByRole("button", { name: "Got it" }).click();
    const emitClose = () =>
      page.evaluate(() => window.__tarnixBench.invoke("plugin:event|emit", { event: "close-requested", payload: null }));

    await emitClose();
    const dialog = page.getByRole("dialog", { name: "Close Window" });
    await dialog.waitFor(WAIT);
    assert.match(await dialog.textContent(), /Would you like to quit the app or minimize to system tray\?/);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", ...WAIT });

    await emitClose();
    await dialog.waitFor(WAIT);
    await dialog.getByLabel("Remember my choice").check();
    await dialog.getByRole("button", { name: "Minimize to Tray" }).click();
    await dialog.waitFor({ state: "detached", ...WAIT });
    assert.equal(await keptSetting(host.appData, "closeAction", "minimize"), "minimize");

    // Now a close request hides the window at once: no dialog.
    const seen = page.waitForEvent("console", { predicate: (m) => m.text().includes("close requested (closeAction minimize)"), ...WAIT });
    await emitClose();
    await seen;
    assert.equal(await dialog.count(), 0);
  } finally {
    await context.close();
    await host.stop();
  }
});
