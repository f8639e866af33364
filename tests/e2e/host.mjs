// Starting and stopping the real Tarnix host for the end-to-end tests, the
// desktop smoke test and the whole-process benchmarks.
//
// Every child started here is tracked: stop() ends it (SIGTERM, then SIGKILL
// after a bound), and whatever is still alive when the node process exits is
// killed on the way out, so a failing test never leaves a host behind.

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

/** The repository root (two levels above this file). */
export const REPO_ROOT = path.resolve(here, "..", "..");

/** The shipped host binary: $TARNIX_BIN, or build/tarnix of this checkout. */
export const TARNIX_BIN = process.env.TARNIX_BIN
  ? path.resolve(process.env.TARNIX_BIN)
  : path.resolve(here, "..", "..", "build", "tarnix");

/**
 * The same host with the test build of the interface, whose pages carry the
 * hooks on window.__tarnixBench (with ?bench=1): $TARNIX_TEST_BIN, or
 * build/tarnix-test of this checkout.
 */
export const TARNIX_TEST_BIN = process.env.TARNIX_TEST_BIN
  ? path.resolve(process.env.TARNIX_TEST_BIN)
  : path.resolve(here, "..", "..", "build", "tarnix-test");

function requireBinary(bin) {
  if (!existsSync(bin)) {
    throw new Error(`the host binary ${bin} does not exist: build first, or set TARNIX_BIN / TARNIX_TEST_BIN`);
  }
}

export const IDENTIFIER = "com.tarnix.app";

/** Where the host keeps its files for a given home folder. */
export function appDataDir(home) {
  return path.join(home, "Library", "Application Support", IDENTIFIER);
}

/** A fresh, empty home folder for one host. */
export function makeHome(prefix = "tarnix-home-") {
  return mkdtemp(path.join(tmpdir(), prefix));
}

// ------------------------------------------------------------ child processes

const live = new Set();

process.on("exit", () => {
  for (const entry of live) killNow(entry, "SIGKILL");
});

function killNow(entry, signal) {
  try {
    // A child started in its own process group takes its descendants along.
    if (entry.group) process.kill(-entry.child.pid, signal);
    else entry.child.kill(signal);
  } catch {
    // already gone
  }
}

/**
 * Spawns a tracked child. With `group: true` it leads a new process group and
 * stop() signals the whole group (for wrappers such as xvfb-run).
 * Returns { child, exited, lines, errLines, stdout(), stderr(), waitForLine(), stop() }.
 */
export function spawnTracked(command, args, { env = {}, cwd, group = false } = {}) {
  const child = spawn(command, args, {
    cwd,
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
    detached: group,
  });
  const entry = { child, group };
  live.add(entry);

  let out = "";
  let err = "";
  const lines = []; // standard output, line by line
  const errLines = []; // standard error, line by line
  const lineWaiters = new Set();
  const splitter = (stream, store) => {
    let pending = "";
    return (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const line = pending.slice(0, nl).replace(/\r$/, "");
        pending = pending.slice(nl + 1);
        store.push(line);
        if (store.length > 50000) store.splice(0, 10000);
        for (const w of lineWaiters) w.check(stream, line);
      }
    };
  };
  const onOut = splitter("stdout", lines);
  const onErr = splitter("stderr", errLines);
  child.stdout.setEncoding("utf8");
  child.stderr.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    out += chunk;
    if (out.length > 1 << 20) out = out.slice(-(1 << 19));
    onOut(chunk);
  });
  child.stderr.on("data", (chunk) => {
    err += chunk;
    // Keep memory bounded for long runs; the tail is what explains a failure.
    if (err.length > 1 << 20) err = err.slice(-(1 << 19));
    onErr(chunk);
  });
  const exited = new Promise((resolve) => {
    child.on("exit", (code, signal) => {
      live.delete(entry);
      resolve({ code, signal });
    });
    child.on("error", (error) => {
      live.delete(entry);
      resolve({ code: null, signal: null, error });
    });
  });

  const handle = {
    child,
    exited,
    lines,
    errLines,
    stdout: () => out,
    stderr: () => err,

    /**
     * Resolves with the first line (past or future) matching `pattern` on
     * `stream` ("stdout", "stderr" or "any"); rejects after `timeoutMs` or
     * when the child exits first. The error names what was awaited and
     * carries the child's stderr.
     */
    waitForLine(pattern, timeoutMs, what = String(pattern), { stream = "stdout" } = {}) {
      const past = [
        ...(stream !== "stderr" ? lines : []),
        ...(stream !== "stdout" ? errLines : []),
      ].find((l) => pattern.test(l));
      if (past !== undefined) return Promise.resolve(past);
      return new Promise((resolve, reject) => {
        const waiter = {
          check(from, line) {
            if ((stream === "any" || stream === from) && pattern.test(line)) finish(null, line);
          },
        };
        const timer = setTimeout(
          () => finish(new Error(`no ${what} from ${command} within ${timeoutMs} ms${explain()}`)),
          timeoutMs,
        );
        // Output written just before the end may still be in the pipe.
        exited.then(({ code, signal, error }) =>
          setTimeout(
            () =>
              finish(
                new Error(
                  `${command} ended before ${what} (exit ${code ?? "-"}, signal ${signal ?? "-"}` +
                    `${error ? `, ${error.message}` : ""})${explain()}`,
                ),
              ),
            200,
          ),
        );
        function finish(error, line) {
          if (!lineWaiters.has(waiter)) return;
          lineWaiters.delete(waiter);
          clearTimeout(timer);
          if (error) reject(error);
          else resolve(line);
        }
        lineWaiters.add(waiter);
      });
    },

    /** SIGTERM, then SIGKILL once `graceMs` has passed. Resolves when gone. */
    async stop(graceMs = 5000) {
      if (!live.has(entry)) return exited;
      killNow(entry, "SIGTERM");
      const timer = setTimeout(() => killNow(entry, "SIGKILL"), graceMs);
      try {
        return await exited;
      } finally {
        clearTimeout(timer);
        // A group leader may be gone while members linger.
        if (group) killNow(entry, "SIGKILL");
      }
    },
  };

  function explain() {
    const tail = err.trim().split("\n").slice(-40).join("\n");
    return tail ? `\n--- stderr of ${path.basename(command)} ---\n${tail}` : " (stderr was empty)";
  }

  return handle;
}

/**
 * Holds an exclusive lock on `file` (flock) until release() or the end of this
 * process: suites that run side by side take one around a fixed resource they
 * share. Waits at most `timeoutMs` for a holder to let go.
 */
export async function holdLock(file, timeoutMs = 60000) {
  // The holder keeps the lock until its standard input closes, which it also
  // does when this process ends.
  const child = spawn("flock", [file, "sh", "-c", "echo held; read -r _"], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("close", resolve));
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the lock ${file} was not free within ${timeoutMs} ms`)), timeoutMs);
      child.stdout.on("data", (chunk) => {
        if (String(chunk).includes("held")) {
          clearTimeout(timer);
          resolve();
        }
      });
      child.on("error", (error) => {
        clearTimeout(timer);
        reject(error);
      });
      exited.then(() => {
        clearTimeout(timer);
        reject(new Error(`flock ${file} ended before it held the lock`));
      });
    });
  } catch (error) {
    child.kill("SIGKILL");
    throw error;
  }
  return {
    async release() {
      child.stdin.end();
      await exited;
    },
  };
}

/** The lock of the host's default serve port, which a native test holds too. */
export const DEFAULT_PORT_LOCK = path.join(tmpdir(), "tarnix-default-serve-port.lock");

// ---------------------------------------------------------------- serve mode

const SERVE_LINE = /^TARNIX_SERVE url=(http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9A-Za-z]+))$/;

/**
 * Starts `tarnix --serve --port 0` with HOME in a new temporary folder and
 * waits (bounded) for its TARNIX_SERVE line. `bin` is the test host unless
 * given; `port: null` gives no --port at all (the host's default port).
 */
export async function startServe({ timeoutMs = 20000, env = {}, args = [], bin = TARNIX_TEST_BIN, port: askedPort = 0 } = {}) {
  requireBinary(bin);
  const home = await makeHome();
  const portArgs = askedPort === null ? [] : ["--port", String(askedPort)];
  const proc = spawnTracked(bin, ["--serve", ...portArgs, ...args], {
    env: { HOME: home, ...env },
  });
  let line;
  try {
    line = await proc.waitForLine(SERVE_LINE, timeoutMs, "TARNIX_SERVE line");
  } catch (error) {
    await proc.stop(1000);
    await rm(home, { recursive: true, force: true });
    throw error;
  }
  const [, url, port, token] = SERVE_LINE.exec(line);
  return {
    url,
    token,
    port: Number(port),
    origin: `http://127.0.0.1:${port}`,
    home,
    appData: appDataDir(home),
    proc,
    pid: proc.child.pid,
    async stop() {
      const result = await proc.stop();
      await rm(home, { recursive: true, force: true });
      return result;
    },
  };
}

// -------------------------------------------------------------- desktop mode

const XVFB_LINE = /^TARNIX_XVFB display=(\S+) xauthority=(\S*) pid=(\d+)$/;

// Run inside xvfb-run: tells the display, its cookie file and the pid that
// exec hands on to the host, then becomes the host.
const XVFB_WRAPPER =
  'printf "TARNIX_XVFB display=%s xauthority=%s pid=%s\\n" "$DISPLAY" "$XAUTHORITY" "$$"; exec "$@"';

/**
 * Starts the host in desktop mode on a fresh Xvfb screen (xvfb-run, 1400x900,
 * 24 bits) with HOME in a new temporary folder. Resolves once the screen is
 * up and the host process has been exec'ed; the caller decides what "ready"
 * means for its purpose. `bin` is the shipped host unless given.
 */
export async function startDesktop({ timeoutMs = 20000, env = {}, args = [], bin = TARNIX_BIN } = {}) {
  requireBinary(bin);
  const home = await makeHome();
  const proc = spawnTracked(
    "xvfb-run",
    ["-a", "-s", "-screen 0 1400x900x24", "sh", "-c", XVFB_WRAPPER, "tarnix-xvfb", bin, ...args],
    {
      // xvfb-run picks the display; a Wayland session of the caller must not
      // pull GTK away from it.
      env: { HOME: home, WAYLAND_DISPLAY: undefined, GDK_BACKEND: "x11", ...env },
      group: true,
    },
  );
  let line;
  try {
    line = await proc.waitForLine(XVFB_LINE, timeoutMs, "Xvfb display");
  } catch (error) {
    await proc.stop(1000);
    await rm(home, { recursive: true, force: true });
    throw error;
  }
  const [, display, xauthority, pid] = XVFB_LINE.exec(line);
  const xenv = { ...process.env, DISPLAY: display, XAUTHORITY: xauthority };
  return {
    display,
    xenv,
    home,
    appData: appDataDir(home),
    proc,
    pid: Number(pid),
    /** Ends the host first so xvfb-run can clean up, then the whole group. */
    async stop(graceMs = 5000) {
      try {
        process.kill(Number(pid), "SIGTERM");
      } catch {
        // already gone
      }
      let timer;
      await Promise.race([proc.exited, new Promise((resolve) => (timer = setTimeout(resolve, graceMs)))]);
      clearTimeout(timer);
      const result = await proc.stop(2000);
      await rm(home, { recursive: true, force: true });
      return result;
    },
  };
}

// ------------------------------------------------------------------ Chromium

export const CHROMIUM_PATH = "/usr/bin/chromium";

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
];

/** Debian's Chromium, headless, through playwright-core. */
export async function launchChromium() {
  let chromium;
  try {
    ({ chromium } = await import("playwright-core"));
  } catch (error) {
    throw new Error(`playwright-core is not installed in ${here}: run scripts/setup (or npm ci there)\n${error.message}`);
  }
  const browser = await chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: CHROMIUM_ARGS,
    timeout: 30000,
  });
  // The page asks the update server for new releases a few seconds after it
  // starts. Tests never reach out to the real one: every context points it at
  // a closed loopback port unless the test sets its own build settings.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    await context.addInitScript(() => {
      window.__TARNIX_TEST_BUILD_SETTINGS__ ??= { updateServer: "http://127.0.0.1:9" };
    });
    return context;
  };
  return browser;
}

/** Resolves after `ms`; for bounded polling loops. */
export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
