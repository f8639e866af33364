// The desktop tests' hold on the page: the test host (build/tarnix-test)
// started with TARNIX_TEST_CONTROL listens on that Unix socket and runs
// scripts in a window's page (each the body of an async function), answering
// their awaited result. `invoke` sends a command over the page's own bridge
// (the relay of the host's script world), as the interface does, so the host
// sees the call coming from that window.

import net from "node:net";
import path from "node:path";
import { chmod, mkdir, mkdtemp, writeFile } from "node:fs/promises";
import os from "node:os";

import { TARNIX_TEST_BIN, sleep, startDesktop } from "../e2e/host.mjs";

/** A fresh socket path for one host. */
export async function controlPath() {
  const dir = await mkdtemp(path.join(os.tmpdir(), "tarnix-control-"));
  return path.join(dir, "control.sock");
}

/**
 * Starts the test host on its own Xvfb screen with the control channel on;
 * resolves with {desk, page} once the channel answers.
 */
export async function startControlledDesktop(t, { env = {}, args = [], withinMs = 30000 } = {}) {
  const socket = await controlPath();
  const desk = await startDesktop({ bin: TARNIX_TEST_BIN, env: { TARNIX_TEST_CONTROL: socket, ...env }, args });
  t.after(() => desk.stop());
  const page = await connectControl(socket, withinMs);
  t.after(() => page.close());
  return { desk, page };
}

/** Connects to a host's control socket, retrying until it listens (bounded). */
export async function connectControl(socket, withinMs = 30000) {
  const deadline = Date.now() + withinMs;
  let conn;
  for (;;) {
    try {
      conn = await new Promise((resolve, reject) => {
        const c = net.createConnection(socket);
        c.once("connect", () => resolve(c));
        c.once("error", reject);
      });
      break;
    } catch (error) {
      if (Date.now() > deadline) throw new Error(`the control channel ${socket} never answered: ${error.message}`);
      await sleep(200);
    }
  }
  let nextId = 1;
  const waiting = new Map();
  let buffered = "";
  conn.setEncoding("utf8");
  conn.on("data", (chunk) => {
    buffered += chunk;
    for (let end = buffered.indexOf("\n"); end >= 0; end = buffered.indexOf("\n")) {
      const reply = JSON.parse(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
      const w = waiting.get(reply.id);
      if (!w) continue;
      waiting.delete(reply.id);
      if (reply.ok) w.resolve(reply.value);
      else w.reject(new Error(reply.error));
    }
  });
  conn.on("close", () => {
    for (const w of waiting.values()) w.reject(new Error("the control channel closed"));
    waiting.clear();
  });
  const page = {
    /** Runs `script` (an async function body) in the window's page; resolves with its JSON result. */
    eval(window, script) {
      const id = nextId++;
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        conn.write(`${JSON.stringify({ id, window, script })}\n`);
      });
    },
    /** Sends a command over the window's own bridge; resolves with {ok, value} or {ok: false, error}. */
    invoke(window, cmd, args = {}) {
      return page.eval(
        window,
        `const id = "control-" + Math.random().toString(36).slice(2);
         const answer = new Promise((resolve) => window.addEventListener("tarnix:reply", function hear(e) {
           if (!e.detail.startsWith(id + "\\n")) return;
           window.removeEventListener("tarnix:reply", hear);
           resolve(JSON.parse(e.detail.slice(id.length + 1)));
         }));
         const request = new CustomEvent("tarnix:request", { cancelable: true,
           detail: id + "\\n" + JSON.stringify({ cmd: ${JSON.stringify(cmd)}, args: ${JSON.stringify(args)} }) });
         if (window.dispatchEvent(request)) throw new Error("the host bridge did not hear the request");
         return await answer;`,
      );
    },
    /** Polls `script` until it returns a truthy value (bounded); resolves with that value. */
    async until(window, script, what, withinMs = 20000) {
      const end = Date.now() + withinMs;
      let last;
      for (;;) {
        last = await page.eval(window, script).catch((e) => `error: ${e.message}`);
        if (last && !(typeof last === "string" && last.startsWith("error: "))) return last;
        if (Date.now() > end) throw new Error(`${what} did not happen (last: ${JSON.stringify(last)})`);
        await sleep(200);
      }
    },
    close() {
      conn.destroy();
    },
  };
  return page;
}

/**
 * A home for the system's URL handlers in which one recorder answers http,
 * https and mailto: it appends each address it is given to the file `log`.
 * Resolves with { env (for the host), log }.
 */
export async function recordingOpener(root) {
  const config = path.join(root, "config");
  const data = path.join(root, "data");
  const log = path.join(root, "opened.txt");
  const script = path.join(root, "record.sh");
  await mkdir(path.join(data, "applications"), { recursive: true });
  await mkdir(config, { recursive: true });
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  await chmod(script, 0o755);
  const schemes = ["http", "https", "mailto"].map((s) => `x-scheme-handler/${s}`);
  await writeFile(
    path.join(data, "applications", "tarnix-test-recorder.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=${schemes.join(";")};\nNoDisplay=true\n`,
  );
  await writeFile(path.join(config, "mimeapps.list"), `[Default Applications]\n${schemes.map((s) => `${s}=tarnix-test-recorder.desktop`).join("\n")}\n`);
  return { env: { XDG_CONFIG_HOME: config, XDG_DATA_HOME: data }, log };
}

/**
 * Reloads the main window's page with the test build's hooks (?bench=1),
 * waits for them and for the settings to be read, and marks the guide seen
 * with the language en-US. `setup` (script text run after that, in the page)
 * may change more.
 */
export async function useTestHooks(page, setup = "") {
  await page.until("main", "return document.readyState === 'complete' && document.title", "the page load", 30000);
  await page.eval("main", "setTimeout(() => { window.location.search = '?bench=1'; }, 0); return true;");
  await page.until(
    "main",
    "return typeof window.__tarnixBench?.agent?.useChatStore === 'function' && typeof window.__tarnixBench?.chat?.useFilePreviewStore === 'function'",
    "the test hooks",
    30000,
  );
  await page.eval(
    "main",
    `await window.__tarnixBench.agent.whenIndexMerged();
     window.__tarnixBench.agent.useSettingsStore.setState((st) => {
       st.guideShown = true;
       st.language = "en-US";
     });
     ${setup}
     return true;`,
  );
}

/**
 * The test build's hooks (useTestHooks), with the scripted model server at
 * `baseUrl` as the model service (Anthropic's, with a key and its model chosen).
 */
export async function useScriptedModel(page, baseUrl) {
  await useTestHooks(
    page,
    `window.__tarnixBench.agent.useSettingsStore.setState((st) => {
       const p = st.providers.find((x) => x.id === "anthropic");
       p.apiKey = "sk-e2e-0123456789abcdefghij";
       p.baseUrl = ${JSON.stringify(baseUrl)};
       p.enabled = true;
       st.activeModel = { providerId: "anthropic", modelId: "claude-sonnet-4-6" };
     });`,
  );
}

/** Types `text` into the main window's composer and sends it with Enter, as a user does. */
export async function sendFromComposer(page, text) {
  await page.until("main", `return !!document.querySelector('[data-slot="composer"] textarea')`, "the composer");
  await page.eval(
    "main",
    `const field = document.querySelector('[data-slot="composer"] textarea');
     field.focus();
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(field, ${JSON.stringify(text)});
     field.dispatchEvent(new Event("input", { bubbles: true }));
     await new Promise((resolve) => setTimeout(resolve, 50));
     field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true, cancelable: true }));
     return true;`,
  );
}
