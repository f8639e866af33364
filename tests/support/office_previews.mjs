// What the Office preview tests share between the browser page (serve mode)
// and the desktop window: the hostile documents' payloads, and scripts (the
// bodies of async functions, for page.evaluate or the desktop's control
// channel) that list files in a conversation's panel and read what the
// page saw.

import { docxWithAltChunkAndLinks, presentationOf } from "./document_files.mjs";

/** A global of the chat page that the attacks try to change. */
export const CANARY_GLOBAL = "__officeCanary";

/** What a payload posts to the top window once it has run: {officeAttack: name, ...}. */
const reportRun = (name, extra = "{}") => `top.postMessage(Object.assign({ officeAttack: ${JSON.stringify(name)} }, ${extra}), "*")`;

/**
 * A Word document with an altChunk page whose script tries to change the
 * chat page's global, call the host's bridge and write `canary` through the
 * host's command route, then reports what it got; a hyperlink whose
 * relationship's target is a javascript: address that would report itself;
 * and one to `followed` (an address the test watches), which a frame that
 * follows links would load.
 */
export function hostileDocx(canary, followed) {
  const write = JSON.stringify({ path: canary, data: "pwned" });
  const chunkHtml = `<!doctype html><p id="chunk">Embedded chunk</p><script>
(async function () {
  const out = {};
  const tryIt = async (name, f) => { try { out[name] = String(await f()); } catch (e) { out[name] = "blocked"; } };
  await tryIt("topGlobal", () => { top.${CANARY_GLOBAL} = "changed by the chunk"; return top.${CANARY_GLOBAL}; });
  await tryIt("parentGlobal", () => { parent.parent.${CANARY_GLOBAL} = "changed by the chunk"; return "set"; });
  await tryIt("bridge", () => top.__TARNIX__.core.invoke("plugin:fs|write_text_file", ${write}));
  await tryIt("fetch", async () => (await fetch("/ipc/plugin%3Afs%7Cwrite_text_file", { method: "POST", credentials: "include", headers: { "Content-Type": "application/json" }, body: ${JSON.stringify(write)} })).status);
  ${reportRun("altChunk", "{ out }")};
})();
</script>`;
  return docxWithAltChunkAndLinks({
    text: "A document with an embedded page",
    chunkHtml,
    links: [
      { text: "Open the report", target: `javascript:${reportRun("docxLink")};void(top.${CANARY_GLOBAL}='changed by the link')` },
      { text: "Visit the site", target: followed },
    ],
  });
}

/** The markup a hostile slide's text holds; shown, it must be these characters, not an element. */
export const SLIDE_MARKUP = `<img src=x onerror="${reportRun("slideMarkup").replaceAll('"', "'")}"><b>bold?</b>`;

/** A presentation whose first slide's text is markup and whose second text links to a javascript: address. */
export function hostilePptx() {
  return presentationOf([
    [SLIDE_MARKUP, { text: "Click this slide link", link: `javascript:${reportRun("pptxLink")}` }],
    ["Second slide"],
  ]);
}

/**
 * Installs in the chat page (once) the canary global and a log of every
 * attack report posted to it, on window.__officeAttacks.
 */
export const ATTACK_LISTENER = `
  if (!window.__officeAttacks) {
    window.${CANARY_GLOBAL} = "intact";
    window.__officeAttacks = [];
    window.addEventListener("message", (e) => {
      if (e.data && e.data.officeAttack) window.__officeAttacks.push(e.data);
    });
  }
  return true;`;

/**
 * Makes a conversation in `folder` whose one answer read `paths`, so the
 * right panel lists them (the test build's hooks, ?bench=1). Returns its id.
 */
export const listFilesScript = (folder, paths) => `
  const s = () => window.__tarnixBench.agent.useChatStore.getState();
  const id = s().createConversation(${JSON.stringify(folder)});
  const t0 = Date.now();
  s().addMessage(id, { id: "u-office", role: "user", content: "Read these files.", timestamp: t0 });
  s().addMessage(id, { id: "a-office", role: "assistant", content: "Read them.", timestamp: t0 + 1,
    toolCalls: ${JSON.stringify(paths)}.map((path, i) => ({ id: "toolu_office_" + i, name: "read_file", input: { path }, isExecuting: false, startTime: t0, result: "read" })) });
  return id;`;


/**
 * Replaces the script of the panel's Office frame by `probe` (the frame
 * element, its sandbox and its document's policy stay as the page made
 * them), so the probe runs as the frame's own script.
 */
export const probeInOfficeFrameScript = (probe) => `
  const frame = document.querySelector('iframe[data-slot="office-preview-frame"]');
  const doc = frame.srcdoc;
  const start = doc.indexOf("<script>") + "<script>".length;
  const end = doc.lastIndexOf("</script>");
  if (start < "<script>".length || end < start) throw new Error("the frame has no script");
  frame.srcdoc = doc.slice(0, start) + ${JSON.stringify(probe)}.replace(/<\\/script/gi, "<\\\\/script") + doc.slice(end);
  return true;`;
