// The desktop window across a restart: a model service set up, a model
// chosen, the language switched, the guide dismissed and a conversation
// started (through the stores of the test build, ?bench=1); the host stops
// and starts again over the same home folder, and the window's page has all
// of it: the web view keeps its storage in the data folder.

import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { test } from "node:test";

import { makeHome } from "../e2e/host.mjs";
import { startControlledDesktop } from "./control.mjs";

const KEPT = `const { useSettingsStore, useChatStore } = window.__tarnixBench.agent;
  const s = useSettingsStore.getState();
  const p = s.providers.find((x) => x.id === "anthropic");
  return {
    language: s.language,
    guideShown: s.guideShown,
    activeModel: s.activeModel,
    provider: { enabled: p.enabled, baseUrl: p.baseUrl },
    conversations: Object.keys(useChatStore.getState().conversationIndex),
    lang: document.documentElement.lang,
  };`;

/** Reloads the main page with the test hooks on and waits for them. */
async function withHooks(page) {
  await page.until("main", "return document.readyState === 'complete' && document.title", "the page load", 30000);
  await page.eval("main", "setTimeout(() => { window.location.search = '?bench=1'; }, 0); return true;");
  await page.until(
    "main",
    "return typeof window.__tarnixBench?.agent?.useChatStore === 'function' && document.documentElement.dataset.ready === 'true'",
    "the test hooks",
    30000,
  );
  await page.eval("main", "await window.__tarnixBench.agent.whenIndexMerged(); return true;");
}

test("a restart of the desktop keeps the service, model, language, guide and conversation", { timeout: 150000 }, async (t) => {
  const home = await makeHome("tarnix-desktop-restart-");
  let before;
  {
    const { desk, page } = await startControlledDesktop(t, { env: { HOME: home } });
    await withHooks(page);
    const id = await page.eval(
      "main",
      `const { useSettingsStore, useChatStore } = window.__tarnixBench.agent;
       useSettingsStore.getState().updateProvider("anthropic", { baseUrl: "http://127.0.0.1:9/anthropic", enabled: true });
       useSettingsStore.setState((st) => { st.activeModel = { providerId: "anthropic", modelId: "claude-sonnet-4-6" }; });
       useSettingsStore.getState().setLanguage("zh-CN");
       useSettingsStore.getState().setGuideShown(true);
       return useChatStore.getState().createConversation();`,
    );
    before = await page.eval("main", KEPT);
    assert.deepEqual(before, {
      language: "zh-CN",
      guideShown: true,
      activeModel: { providerId: "anthropic", modelId: "claude-sonnet-4-6" },
      provider: { enabled: true, baseUrl: "http://127.0.0.1:9/anthropic" },
      conversations: [id],
      lang: before.lang,
    });
    page.close();
    await desk.stop();
  }
  const { page } = await startControlledDesktop(t, { env: { HOME: home } });
  t.after(() => rm(home, { recursive: true, force: true }));
  await withHooks(page);
  assert.deepEqual(await page.eval("main", KEPT), before);
});
