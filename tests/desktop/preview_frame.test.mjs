// A previewed HTML page in the real desktop window: the panel puts it in a
// frame with sandbox="allow-scripts", its document given as text. Its script
// must find no host bridge, no invoke key and no message handler at all, and
// a command it tries to send (to the handler, or to the page's relay on its
// own window or the top one) must reach nothing and do nothing.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { escapeProbe } from "../support/widgets.mjs";
import { startControlledDesktop } from "./control.mjs";

// No server listens on the discard port: the probe's loopback attempts fail on their own too.
const probe = (canary) =>
  `<!doctype html><script>${escapeProbe({ canary, hostOrigin: "", loopback: "http://127.0.0.1:9", tag: "preview" })}</script>`;

test("a sandboxed preview frame in the desktop window reaches neither the bridge nor the key", { timeout: 90000 }, async (t) => {
  const dir = await mkdtemp(path.join(os.tmpdir(), "tarnix-frame-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const canary = path.join(dir, "canary.txt");
  const { page } = await startControlledDesktop(t);
  await page.until("main", "return document.readyState === 'complete' && document.title", "the page load");
  // The key and the handler live in the host's own script world: not even
  // the page's scripts see them.
  assert.deepEqual(
    await page.eval("main", "return [typeof window.__TARNIX_INTERNALS__.invokeKey, typeof window.webkit?.messageHandlers?.tarnix]"),
    ["undefined", "undefined"],
  );

  const result = await page.eval(
    "main",
    `const got = new Promise((resolve) => window.addEventListener("message", (e) => e.data && e.data.widgetProbe && resolve({ probe: e.data.widgetProbe.out, origin: e.origin })));
     const frame = document.createElement("iframe");
     frame.setAttribute("sandbox", "allow-scripts");
     frame.srcdoc = ${JSON.stringify(probe(canary))};
     document.body.append(frame);
     const answer = await got;
     frame.remove();
     return answer;`,
  );
  const { probe: seen, origin } = result;
  assert.equal(origin, "null", JSON.stringify(result));
  // WebKit answers an empty cookie text in an opaque origin; Chromium throws.
  assert.match(seen.cookie, /^(blocked.*)?$/, `cookie: ${seen.cookie}`);
  for (const name of ["parentInternals", "parentBridge", "topDocument", "localStorage", "relayTop"]) {
    assert.match(seen[name], /^blocked/, `${name}: ${seen[name]}`);
  }
  assert.equal(seen.ownBridge, "absent");
  // The frame has no message handler to post to, and no relay hears it.
  assert.equal(seen.handler, "absent");
  assert.match(seen.send, /^blocked|refused/, `send: ${seen.send}`);
  assert.equal(seen.relayOwn, "unheard");
  for (const [name, value] of Object.entries(seen)) assert.doesNotMatch(value, /[0-9a-f]{64}/, `${name} shows a key`);
  assert.equal(existsSync(canary), false);
  // The page itself still reaches the host.
  assert.equal(await page.eval("main", "return await window.__TARNIX__.core.invoke('greet', { name: 'x' })"), "Hello, x! Welcome to JUX.");
});
