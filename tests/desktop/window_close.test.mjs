// Closing the main window under Xvfb, as a window manager does it
// (WM_DELETE_WINDOW): the host keeps the window and hands the close to the
// interface, which asks, hides or quits as the user's closeAction says; a
// close the interface never answers ends the application once the close
// watchdog's delay has passed.
//
// The host runs with the watchdog shortened (TARNIX_CLOSE_WATCHDOG_MS) and
// says so at start-up; the page's console reaches the host's output
// (TARNIX_CONSOLE=1); the window is found and closed with build/x11_window.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { rm } from "node:fs/promises";
import path from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { TARNIX_BIN, appDataDir, makeHome, sleep, startDesktop } from "../e2e/host.mjs";

const run = promisify(execFile);

const X11_WINDOW = path.join(path.dirname(TARNIX_BIN), "x11_window");
const START_WITHIN_MS = 30000;
/** The host's close watchdog for these tests (10 s when not set). */
const WATCHDOG_MS = 2000;
/** Longer than the watchdog, with room for a loaded machine. */
const PAST_THE_WATCHDOG_MS = WATCHDOG_MS + 3000;

const LISTENING = /\[closeRequests\] listening for close requests/;
const WATCHDOG_SET = /^\[window\] The close watchdog waits 2 s \(TARNIX_CLOSE_WATCHDOG_MS\)\.$/;
const FORCED = /^\[window\] The interface did not handle the close request within 2 s; forcing the exit\.$/;
const closeRequested = (action) => new RegExp(`\\[closeRequests\\] close requested \\(closeAction ${action}\\)`);

/**
 * Starts the host on its own screen with `home` and the shortened watchdog;
 * resolves once the page listens for close requests.
 */
async function startListening(t, home) {
  const desk = await startDesktop({
    env: { HOME: home, TARNIX_CONSOLE: "1", TARNIX_CLOSE_WATCHDOG_MS: String(WATCHDOG_MS) },
  });
  const state = { exited: null };
  desk.proc.exited.then((r) => (state.exited = r));
  t.after(() => desk.stop());
  await desk.proc.waitForLine(LISTENING, START_WITHIN_MS, "the close-request listener", { stream: "any" });
  // Waiting past the watchdog below proves nothing unless it is the short one.
  await desk.proc.waitForLine(WATCHDOG_SET, 5000, "the shortened close watchdog", { stream: "stderr" });
  return { desk, state };
}

async function windowTool(desk, verb) {
  const { stdout } = await run(X11_WINDOW, [String(desk.pid), verb], { env: desk.xenv, timeout: 10000 });
  return stdout.trim();
}

/** Polls the window's map state until it is `want` (bounded); answers the last state seen. */
async function waitForMapState(desk, want, withinMs = 10000) {
  const deadline = Date.now() + withinMs;
  let seen = await windowTool(desk, "state");
  while (seen !== want && Date.now() < deadline) {
    await sleep(200);
    seen = await windowTool(desk, "state");
  }
  return seen;
}

const output = (desk) => `--- host stderr ---\n${desk.proc.stderr().slice(-4000)}`;

async function freshHome(t) {
  const home = await makeHome();
  t.after(() => rm(home, { recursive: true, force: true }));
  return home;
}

const webStorage = (home) => path.join(appDataDir(home), "webview", "localstorage", "tarnix_localhost_0.localstorage");

/** The page's settings record as web storage holds it on disk, or "" (hex of UTF-16 text). */
async function storedSettingsHex(home) {
  try {
    // The web view's storage process can still hold its lock for a moment
    // after the host stops: wait for it rather than read nothing.
    const { stdout } = await run("sqlite3", [
      "-cmd",
      ".timeout 10000",
      webStorage(home),
      "SELECT hex(value) FROM ItemTable WHERE key = 'tarnix-settings'",
    ]);
    return stdout.trim();
  } catch {
    return ""; // not written yet
  }
}

/** Waits (bounded) until the page's settings have reached the disk. */
async function waitForStoredSettings(home, withinMs = 20000) {
  const deadline = Date.now() + withinMs;
  while (!(await storedSettingsHex(home)) && Date.now() < deadline) await sleep(300);
}

/** Changes the stored settings record of the page's web storage (the host must not be running). */
async function storeCloseAction(home, closeAction) {
  const db = webStorage(home);
  await waitForStoredSettings(home, 10000);
  const stored = await storedSettingsHex(home);
  assert.ok(stored, `the page stored no settings in ${db}`);
  const record = JSON.parse(Buffer.from(stored, "hex").toString("utf16le"));
  record.state.closeAction = closeAction;
  const hex = Buffer.from(JSON.stringify(record), "utf16le").toString("hex");
  const child = execFile("sqlite3", ["-cmd", ".timeout 10000", db]);
  child.stdin.end(`UPDATE ItemTable SET value = X'${hex}' WHERE key = 'tarnix-settings';\n`);
  const code = await new Promise((resolve) => child.on("exit", resolve));
  assert.equal(code, 0, "the settings record could not be written");
}

test("with the default closeAction a close opens the dialog and the application keeps running", { timeout: 90000 }, async (t) => {
  const home = await freshHome(t);
  const { desk, state } = await startListening(t, home);

  assert.equal(await windowTool(desk, "close"), "");
  await desk.proc.waitForLine(closeRequested("ask"), 10000, "the page's close request", { stream: "any" });
  assert.equal(await windowTool(desk, "state"), "viewable", "the close was carried out");

  // The dialog is open and nobody answers it: the interface has handled the request.
  await sleep(PAST_THE_WATCHDOG_MS);
  assert.equal(state.exited, null, `the host ended (${JSON.stringify(state.exited)})\n${output(desk)}`);
  assert.equal(await windowTool(desk, "state"), "viewable");
  assert.ok(!desk.proc.errLines.some((l) => FORCED.test(l)), output(desk));
});

test("with closeAction minimize a close hides the window and the application keeps running", { timeout: 120000 }, async (t) => {
  const home = await freshHome(t);
  // A first start stores the settings; the second starts with closeAction changed.
  {
    const { desk } = await startListening(t, home);
    await waitForStoredSettings(home);
    await desk.stop();
  }
  await storeCloseAction(home, "minimize");
  const { desk, state } = await startListening(t, home);

  assert.equal(await windowTool(desk, "close"), "");
  await desk.proc.waitForLine(closeRequested("minimize"), 10000, "the page's close request", { stream: "any" });
  assert.equal(await waitForMapState(desk, "unmapped"), "unmapped", `the window was not hidden\n${output(desk)}`);

  await sleep(PAST_THE_WATCHDOG_MS);
  assert.equal(state.exited, null, `the host ended (${JSON.stringify(state.exited)})\n${output(desk)}`);
  assert.equal(await windowTool(desk, "state"), "unmapped");
  assert.ok(!desk.proc.errLines.some((l) => FORCED.test(l)), output(desk));
});

test("a close the page never answers ends the application with code 0 once the watchdog's delay has passed", { timeout: 90000 }, async (t) => {
  const home = await freshHome(t);
  const { desk } = await startListening(t, home);

  // The page stops responding: its web process is frozen.
  const { stdout } = await run("ps", ["-o", "pid=,comm=", "--ppid", String(desk.pid)]);
  const pages = stdout
    .split("\n")
    .map((l) => l.trim().split(/\s+/))
    .filter(([, comm]) => comm?.startsWith("WebKitWebProces"))
    .map(([pid]) => Number(pid));
  assert.ok(pages.length > 0, `no web process under the host:\n${stdout}`);
  const resume = () => {
    for (const pid of pages) {
      try {
        process.kill(pid, "SIGCONT");
      } catch {
        // gone with the host
      }
    }
  };
  for (const pid of pages) process.kill(pid, "SIGSTOP");
  t.after(resume);

  const closedAt = Date.now();
  assert.equal(await windowTool(desk, "close"), "");
  assert.equal(await windowTool(desk, "state"), "viewable", "the close was carried out");
  await desk.proc.waitForLine(FORCED, 30000, "the watchdog's line", { stream: "stderr" });
  const forcedAfter = Date.now() - closedAt;
  const result = await Promise.race([desk.proc.exited, sleep(20000).then(() => "still running")]);
  const exitedAfter = Date.now() - closedAt;
  resume();
  assert.deepEqual(result, { code: 0, signal: null }, output(desk));
  // Nothing ended it before the watchdog's delay had passed.
  assert.ok(forcedAfter >= WATCHDOG_MS, `the watchdog acted after ${forcedAfter} ms\n${output(desk)}`);
  assert.ok(exitedAfter >= WATCHDOG_MS, `the host ended after ${exitedAfter} ms\n${output(desk)}`);
  assert.ok(!desk.proc.lines.concat(desk.proc.errLines).some((l) => closeRequested(".*").test(l)), output(desk));
});
