// The steps the browser tests take in the application's page again and
// again: open the page of a serve-mode host (with the test build's hooks,
// ?bench=1), put the quick-start guide away, point a model service at the
// scripted server, send a message through the composer and wait for the
// assistant's reply.

/** The key every test's model service is given (the scripted server takes any). */
export const TEST_API_KEY = "sk-e2e-0123456789abcdefghij";

/** The model service the tests seed: Anthropic's, on the scripted server. */
const PROVIDER = "anthropic";
const MODEL = "claude-sonnet-4-6";

const DEFAULT_WAIT = 15000;

/**
 * Opens `host`'s page in a new context of `browser` and waits until it is
 * ready: the page marked ready, the agent's hooks loaded (and `ready`, a
 * function run in the page, true when given), the conversation index merged.
 * Errors thrown in the page are collected in `pageErrors`.
 * Returns { context, page, pageErrors }.
 */
export async function openApp(browser, host, { context: contextOptions = {}, timeout = DEFAULT_WAIT, ready } = {}) {
  const context = await browser.newContext(contextOptions);
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(`${host.url}&bench=1`, { waitUntil: "load", timeout });
  await page.waitForSelector("html[data-ready=true]", { timeout });
  await page.waitForFunction(() => typeof window.__tarnixBench?.agent?.useChatStore === "function", null, { timeout });
  if (ready) await page.waitForFunction(ready, null, { timeout });
  await page.evaluate(() => window.__tarnixBench.agent.whenIndexMerged());
  return { context, page, pageErrors };
}

/** Puts the quick-start guide away as a user does ("Got it"). */
export async function dismissGuide(page) {
  await page.getByRole("button", { name: "Got it" }).click();
}

/** Puts the quick-start guide away when this home folder has not seen it yet. */
export async function dismissGuideIfShown(page) {
  if (!(await page.evaluate(() => window.__tarnixBench.agent.useSettingsStore.getState().guideShown))) {
    await dismissGuide(page);
  }
}

/**
 * Makes the model service at `baseUrl` (the scripted server) the active one:
 * Anthropic's, enabled, with a key, and its model chosen.
 */
export async function seedModelService(page, baseUrl, { apiKey = TEST_API_KEY } = {}) {
  await page.evaluate(
    ({ apiKey, baseUrl, provider, model }) => {
      window.__tarnixBench.agent.useSettingsStore.setState((st) => {
        const p = st.providers.find((x) => x.id === provider);
        p.apiKey = apiKey;
        p.baseUrl = baseUrl;
        p.enabled = true;
        st.activeModel = { providerId: provider, modelId: model };
      });
    },
    { apiKey, baseUrl, provider: PROVIDER, model: MODEL },
  );
}

/** The composer's text field. */
export function composerField(page) {
  return page.locator('[data-slot="composer"]').getByRole("textbox");
}

/** Types `text` into the composer and sends it with Enter. */
export async function sendMessage(page, text) {
  const composer = composerField(page);
  await composer.fill(text);
  await composer.press("Enter");
}

/** Waits until the last assistant message shows `text`. */
export async function waitForReply(page, text, { timeout } = {}) {
  await page.locator('[data-role="assistant"]').last().getByText(text).waitFor(timeout ? { timeout } : undefined);
}

/** Opens the sidebar with the top bar's button when it is hidden. */
export async function showSidebar(page) {
  const show = page.getByRole("button", { name: "Show sidebar" });
  if (await show.count()) await show.click();
  await page.locator('[data-slot="sidebar"]').waitFor();
}
