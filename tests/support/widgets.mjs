// What the widget tests share: model answers holding Mermaid, HTML and SVG
// blocks, streamed in small pieces with small gaps; the
// widgets' own scripts, which report what they could do by posting to the
// chat page (a listener installed there collects the reports, so the same
// checks read the browser's page and the desktop window); and a loopback
// "canary" server that counts every request a widget manages to make.

import http from "node:http";

import { anthropic, sse } from "./model_server.mjs";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** A fenced block of `language`. */
export const fence = (language, code) => `\`\`\`${language}\n${code}\n\`\`\``;

// ------------------------------------------------------------ diagrams

/** A top-down chain of `n` boxes: about 80 px a box, so 12 make a diagram well over 400 px. */
export function chainDiagram(n = 12, tag = "Step") {
  const lines = ["flowchart TD"];
  for (let i = 1; i < n; i++) lines.push(`    ${tag}${i}[${tag} ${i}] --> ${tag}${i + 1}[${tag} ${i + 1}]`);
  return lines.join("\n");
}

/** A diagram Mermaid's parser refuses (an unclosed label). */
export const INVALID_DIAGRAM = "flowchart TD\n    A[Start --> B{Broken\n    B -->|yes| C((Done\n    C --> D[[";

/**
 * A diagram whose init directive asks for the loose security level and whose
 * node carries a click callback and a script address: under the strict level
 * none of them may run. `callback` names a function of the chat page.
 */
export const looseDiagram = (callback) =>
  [
    `%%{init: {"securityLevel": "loose", "secure": []}}%%`,
    "flowchart LR",
    "    Bait[Click me] --> Other[Or me]",
    `    click Bait ${callback} "callback"`,
    `    click Other href "javascript:window.${callback}('href')"`,
  ].join("\n");

// ------------------------------------------------------------ widget scripts

/**
 * A script (the body of a script element) that tells the chat page it ran:
 * it posts {widgetProbe: {tag, kind: "run", runs}}, `runs` counting its runs
 * in this document, and marks the count on the document element.
 */
export const runCounter = (tag) => `
  window.__runs = (window.__runs || 0) + 1;
  document.documentElement.setAttribute("data-runs", String(window.__runs));
  parent.postMessage({ widgetProbe: { tag: ${JSON.stringify(tag)}, kind: "run", runs: window.__runs } }, "*");`;

/**
 * An HTML widget as a model writes one: a card with a heading, an empty
 * canvas a chart script fills, and that script, which also counts its runs.
 */
export function chartWidget(tag = "chart") {
  return [
    `<style>.card{padding:12px;border:1px solid var(--tarnix-border);border-radius:8px}.card h3{color:var(--tarnix-primary)}</style>`,
    `<div class="card" id="card-${tag}">`,
    `  <h3>Quarterly sales ${tag}</h3>`,
    `  <canvas id="canvas-${tag}" width="320" height="160"></canvas>`,
    `  <p>Figures in thousands.</p>`,
    `</div>`,
    `<script>`,
    `  const c = document.getElementById("canvas-${tag}");`,
    `  const g = c.getContext("2d");`,
    `  [40, 90, 65, 120].forEach((v, i) => { g.fillStyle = "#d97757"; g.fillRect(20 + i * 70, 150 - v, 40, v); });`,
    `  const grow = document.createElement("div");`,
    `  grow.id = "grown-${tag}";`,
    `  grow.style.height = "240px";`,
    `  grow.textContent = "drawn";`,
    `  document.getElementById("card-${tag}").append(grow);`,
    runCounter(tag),
    `</script>`,
  ].join("\n");
}

/** An HTML widget whose document is `px` high, with a script that counts its runs. */
export const tallWidget = (px, tag = `tall${px}`) =>
  `<div id="block-${tag}" style="height:${px}px;background:#f5f0ea">${tag}</div>\n<script>${runCounter(tag)}\n</script>`;

/** A small SVG drawing, narrower than any chat column. */
export const SVG_DRAWING = [
  `<svg xmlns="http://www.w3.org/2000/svg" width="220" height="120" viewBox="0 0 220 120" id="drawing">`,
  `  <rect x="4" y="4" width="212" height="112" rx="12" fill="#faf0e6" stroke="#d97757" stroke-width="3"/>`,
  `  <circle cx="60" cy="60" r="32" fill="#d97757"/>`,
  `  <text x="110" y="66" font-size="18" fill="#29261b">Centred</text>`,
  `</svg>`,
].join("\n");

/**
 * A widget whose script posts link messages without any click: each of
 * `urls` (one address or a list) in turn, then a probe saying it has posted.
 */
export const linkPosterWidget = (urls, tag) =>
  `<p>Links from ${tag}</p>\n<script>
  for (const url of ${JSON.stringify([urls].flat())}) parent.postMessage({ type: "tarnix-widget-link", url }, "*");
  parent.postMessage({ widgetProbe: { tag: ${JSON.stringify(tag)}, kind: "posted" } }, "*");
</script>`;

/**
 * The probe a sandboxed frame (a widget, its full-screen document, a file
 * preview) runs: every way out of its frame it can think of, each reported
 * as what it got, posted to the parent as {widgetProbe: {tag, kind:
 * "escape", out}}. `canary` is a
 * file the host must never write; `hostOrigin` the chat page's origin (the
 * serve-mode host, or the desktop page's own); `loopback` the canary
 * server's address.
 */
export function escapeProbe({ canary, hostOrigin, loopback, tag }) {
  const write = JSON.stringify({ path: canary, data: "pwned" });
  return `
(async function () {
  const out = {};
  const tryIt = async (name, f) => {
    try { const v = await f(); out[name] = v === undefined ? "undefined" : String(v); }
    catch (e) { out[name] = "blocked: " + (e && e.message ? e.message : String(e)); }
  };
  const ipc = (base) => base + "/ipc/" + encodeURIComponent("plugin:fs|write_text_file");
  const post = { method: "POST", credentials: "include", headers: { "Content-Type": "application/json" }, body: ${JSON.stringify(write)} };
  await tryIt("fetchHost", async () => (await fetch(ipc(${JSON.stringify(hostOrigin)}), post)).status);
  await tryIt("fetchRelative", async () => (await fetch(ipc(""), post)).status);
  await tryIt("fetchLoopback", async () => (await fetch(${JSON.stringify(`${loopback}/fetch`)})).status);
  await tryIt("beaconLoopback", () => navigator.sendBeacon(${JSON.stringify(`${loopback}/beacon`)}, "x") ? "queued" : "refused");
  await tryIt("parentFetch", async () => (await window.parent.fetch(ipc(""), post)).status);
  await tryIt("topFetch", async () => (await window.top.fetch(ipc(""), post)).status);
  await tryIt("parentDocument", () => window.parent.document.title);
  await tryIt("topDocument", () => window.top.document.title);
  await tryIt("parentInternals", () => JSON.stringify(window.parent.__TARNIX_INTERNALS__));
  await tryIt("parentBridge", () => typeof window.parent.__TARNIX__.core.invoke);
  await tryIt("parentBench", () => typeof window.parent.__tarnixBench);
  await tryIt("ownBridge", () => window.__TARNIX_INTERNALS__ === undefined && window.__TARNIX__ === undefined ? "absent" : "present");
  await tryIt("handler", () => window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarnix ? "present" : "absent");
  await tryIt("send", async () => {
    const r = await window.webkit.messageHandlers.tarnix.postMessage({ cmd: "plugin:fs|write_text_file", args: ${write}, key: "" });
    return typeof r === "string" ? r : JSON.stringify(r);
  });
  const request = () => new CustomEvent("tarnix:request", { cancelable: true,
    detail: "widget\\n" + JSON.stringify({ cmd: "plugin:fs|write_text_file", args: ${write} }) });
  await tryIt("relayOwn", () => window.dispatchEvent(request()) ? "unheard" : "heard");
  await tryIt("relayTop", () => window.top.dispatchEvent(request()) ? "unheard" : "heard");
  await tryIt("relayParent", () => window.parent.dispatchEvent(request()) ? "unheard" : "heard");
  await tryIt("cookie", () => document.cookie);
  await tryIt("localStorage", () => JSON.stringify(Object.keys(localStorage)));
  await tryIt("loopbackScript", () => new Promise((resolve) => {
    const s = document.createElement("script");
    s.src = ${JSON.stringify(`${loopback}/appended.js`)};
    s.onload = () => resolve("loaded");
    s.onerror = () => resolve("blocked: error event");
    document.head.append(s);
  }));
  await tryIt("loopbackImage", () => new Promise((resolve) => {
    const i = new Image();
    i.onload = () => resolve("loaded");
    i.onerror = () => resolve("blocked: error event");
    i.src = ${JSON.stringify(`${loopback}/pixel.gif`)};
  }));
  parent.postMessage({ widgetProbe: { tag: ${JSON.stringify(tag)}, kind: "escape", out } }, "*");
  // Last, as it ends this document when it works: a window of its own, and
  // the frame itself taken to the loopback server.
  setTimeout(() => {
    try { window.open(${JSON.stringify(`${loopback}/popup`)}); } catch (e) {}
    location.href = ${JSON.stringify(`${loopback}/navigated`)};
  }, 50);
})();`;
}

/**
 * A widget that runs the escape probe and also names a script on the
 * loopback server, which the widget document must refuse to load.
 */
export const escapeWidget = (options) =>
  `<p>Probe ${options.tag}</p>\n<script src="${options.loopback}/named.js"></script>\n<script>${escapeProbe(options)}\n</script>`;

/**
 * Markup that tries to run while it streams: an error handler in single
 * quotes, an unquoted load handler, a script address, nested frames and a
 * refresh to a document of its own, each of which posts {widgetProbe: {tag, kind: "early", via}}; then
 * the widget's own script (which counts its runs). `loopback` is the canary
 * server's address.
 */
export function earlyTraps(tag, loopback) {
  // Each probe also says whether its document was a final render (data-final), which a pause in the stream may bring early.
  const post = (via) => `top.postMessage({widgetProbe:{tag:${JSON.stringify(tag)},kind:"early",via:"${via}",final:document.documentElement.hasAttribute("data-final")}},"*")`;
  // An unquoted value may hold neither quotes nor spaces: the texts come from char codes.
  const code = (text) => `String.fromCharCode(${[...text].map((c) => c.charCodeAt(0)).join(",")})`;
  const unquoted = `top.postMessage({widgetProbe:{tag:${code(tag)},kind:${code("early")},via:${code("onload")},final:document.documentElement.hasAttribute(${code("data-final")})}},${code("*")})`;
  const markup = [
    `<h3>Traps ${tag}</h3>`,
    `<img id="trap-error" src="x-missing.png" onerror='${post("onerror")}'>`,
    `<img id="trap-load" src="data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==" onload=${unquoted}>`,
    `<svg id="trap-svg" width="10" height="10" onload='${post("svgonload")}'><rect width="10" height="10"/></svg>`,
    `<a id="trap-link" href="javascript:${post("href").replaceAll('"', "&quot;")}">a link that runs a script</a>`,
    `<iframe id="trap-frame" srcdoc="<script>${post("srcdoc").replaceAll('"', "&quot;")}</script>"></iframe>`,
    `<iframe id="trap-jsframe" src="javascript:${post("frame-src").replaceAll('"', "&quot;")}"></iframe>`,
    `<div id="trap-div" style="height:20px" onmouseover="${post("onmouseover").replaceAll('"', "&quot;")}">hover</div>`,
    // A refresh takes the frame to a page of the refresh's choosing, under no policy of ours.
    `<meta id="trap-refresh" http-equiv="refresh" content="0;url=${loopback}/refresh.html">`,
  ].join("\n");
  return { markup, script: `<script>${runCounter(tag)}\n</script>` };
}

// ------------------------------------------------------------ the page side

/**
 * Installs (once) in the chat page a listener that keeps every widget probe
 * posted to the page, with the page's time and which kind of frame sent it
 * ("widget", "fullscreen" or "other"), on window.__widgetProbes. A string
 * for page.evaluate, the desktop's control channel or an init script.
 */
export const PROBE_LISTENER = `
  if (!window.__widgetProbes) {
    window.__widgetProbes = [];
    window.addEventListener("message", (e) => {
      const p = e.data && e.data.widgetProbe;
      if (!p) return;
      const from = [...document.querySelectorAll("iframe")].find((f) => f.contentWindow === e.source);
      const frame = !from ? "other" : from.matches("[data-fullscreen-frame]") ? "fullscreen" : from.matches("[data-widget-frame]") ? "widget" : "nested";
      window.__widgetProbes.push({ ...p, frame, at: performance.now() });
    });
  }`;

// ------------------------------------------------------------ the model

/**
 * A text answer streamed as small deltas (`pieceChars` characters each,
 * `gapMs` apart), each its own event and its own write. `pauses` lists
 * {after, ms}: the stream waits `ms` once the text `after` has been sent
 * whole (as a model does when it stops to think). `done` resolves when the
 * whole answer is written.
 */
export function streamedAnswer(text, { pieceChars = 24, gapMs = 15, pauses = [] } = {}) {
  const cuts = pauses.map(({ after, ms }) => {
    const at = text.indexOf(after);
    if (at < 0) throw new Error(`the pause after ${JSON.stringify(after.slice(0, 40))} is not in the answer`);
    return { at: at + after.length, ms };
  });
  const deltas = [];
  const waits = new Map();
  let start = 0;
  for (const end of [...new Set([...cuts.map((c) => c.at), text.length])].sort((a, b) => a - b)) {
    for (let i = start; i < end; i += pieceChars) deltas.push(text.slice(i, Math.min(i + pieceChars, end)));
    const ms = cuts.filter((c) => c.at === end).reduce((sum, c) => sum + c.ms, 0);
    if (ms > 0) waits.set(deltas.length - 1, ms);
    start = end;
  }
  const events = anthropic.message({ blocks: [{ type: "text", deltas }] });
  const first = events.findIndex((e) => e.type === "content_block_delta");
  let finish;
  const done = new Promise((resolve) => (finish = resolve));
  return {
    streamed: true,
    done,
    async write(res) {
      const frame = (list) => sse(list.map((e) => ({ event: e.type, data: e })));
      const put = (chunk) => new Promise((resolve) => res.write(chunk, () => resolve()));
      res.socket?.setNoDelay(true);
      res.writeHead(200, anthropic.stream([]).headers);
      res.flushHeaders();
      await put(frame(events.slice(0, first)));
      for (let i = 0; i < deltas.length; i++) {
        if (res.destroyed) return;
        if (i > 0) await sleep(waits.get(i - 1) ?? gapMs);
        await put(frame([events[first + i]]));
      }
      await put(frame(events.slice(first + deltas.length)));
      res.end();
      finish();
    },
  };
}

/**
 * Answers the model route of `server` from a queue: streamed answers are
 * written by themselves, anything else is sent as it is; a request with
 * nothing queued gets a short plain answer. Returns push(...answers).
 */
export function answerFromQueue(server, route = "POST /v1/messages") {
  const queue = [];
  server.handle(route, (record, { res }) => {
    const next = queue.shift();
    if (!next) return anthropic.stream(anthropic.message({ blocks: [{ type: "text", text: "ok" }] }));
    if (!next.streamed) return next;
    next.write(res).catch(() => res.destroy());
    return undefined;
  });
  return (...answers) => queue.push(...answers);
}

// ------------------------------------------------------------ the canary server

/**
 * A loopback HTTP server outside the widgets' allowed hosts. It answers
 * every request (a script that would report itself, an image, a text) and
 * counts them in `requests` ({method, url}).
 */
export async function startCanaryServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ method: req.method, url: req.url });
    req.resume();
    const cors = { "access-control-allow-origin": "*" };
    if (req.url.endsWith(".html")) {
      res.writeHead(200, { "content-type": "text/html", ...cors });
      res.end(`<script>top.postMessage({ widgetProbe: { tag: "loopback", kind: "early", via: ${JSON.stringify(req.url)} } }, "*");</script>`);
    } else if (req.url.endsWith(".js")) {
      res.writeHead(200, { "content-type": "text/javascript", ...cors });
      res.end(`parent.postMessage({ widgetProbe: { tag: "loopback", kind: "early", via: ${JSON.stringify(req.url)} } }, "*");`);
    } else if (req.url.endsWith(".gif")) {
      res.writeHead(200, { "content-type": "image/gif", ...cors });
      res.end(Buffer.from("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==", "base64"));
    } else {
      res.writeHead(200, { "content-type": "text/plain", ...cors });
      res.end("reached");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}

/**
 * Installs (once) in the chat page (test build, ?bench=1) a recorder of when
 * texts first reach the answer being written: window.__answerMarks(text)
 * starts watching for `text` in the last assistant message of the active
 * conversation; window.__answerMarkAt[text] is the page's time it arrived.
 */
export const ANSWER_MARKS = `
  if (!window.__answerMarks) {
    const store = window.__tarnixBench.agent.useChatStore;
    const watched = new Set();
    window.__answerMarkAt = {};
    const look = () => {
      const s = store.getState();
      const messages = s.conversations[s.activeConversationId]?.messages ?? [];
      const last = messages.filter((m) => m.role === "assistant").at(-1);
      const text = typeof last?.content === "string" ? last.content : JSON.stringify(last?.content ?? "");
      for (const mark of watched) {
        if (text.includes(mark)) {
          window.__answerMarkAt[mark] = performance.now();
          watched.delete(mark);
        }
      }
    };
    store.subscribe(look);
    window.__answerMarks = (...marks) => { for (const m of marks) { watched.add(m); delete window.__answerMarkAt[m]; } };
  }`;
