// The About and feedback pages as the user sees them: the forced check and
// its three endings, the release card with its Markdown notes, and opening
// the release page. The update server is a scripted fetch; the host's
// opener records what it was asked to open.

import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const host = vi.hoisted(() => ({
  opened: [] as string[],
  answer: null as null | (() => Promise<Response>),
}));
vi.mock("../../platform/nativeFetch", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../platform/nativeFetch")>()),
  getNativeFetch: async () => async () => {
    if (!host.answer) throw new TypeError("fetch failed");
    return host.answer();
  },
}));
vi.mock("../../platform/bridge", () => ({
  invoke: async (cmd: string, args?: { url?: string }) => {
    if (cmd === "plugin:opener|open_url") {
      host.opened.push(String(args?.url));
      return null;
    }
    throw "no host in unit tests";
  },
}));

import { setLocaleSetting } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import { buttonNamed, cleanupRendered, click, renderForTest } from "../../testRender";
import { AboutPage } from "./AboutPage";
import { FeedbackPage } from "./FeedbackPage";

const SERVER = "https://updates.tarnix.app";
const json = (body: unknown, status = 200) => async () =>
  new Response(typeof body === "string" ? body : JSON.stringify(body), { status });
const NEWER = { version: "v2.1.0", notes: "", download_url: `${SERVER}/download/2.1.0` };

beforeEach(() => {
  setLocaleSetting("en-US");
  host.opened.length = 0;
  host.answer = null;
  (globalThis as Record<string, unknown>).__TARNIX_TEST_BUILD_SETTINGS__ = { updateServer: SERVER, downloadHosts: [] };
  useSettingsStore.setState({ updateInfo: null, updateChecking: false, lastUpdateCheck: 0 });
});
afterEach(() => {
  cleanupRendered();
  vi.useRealTimers();
  delete (globalThis as Record<string, unknown>).__TARNIX_TEST_BUILD_SETTINGS__;
});

const statusLine = () => document.querySelector("[data-check-status]");
const card = () => document.querySelector("[data-update-card]");
const failureLine = () => document.querySelector("[data-download-failed]");

/**
 * Lets pending answers arrive and React render them. The waits are real
 * turns of the event loop, so a fake clock stands still meanwhile.
 */
async function settle() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
  });
}

/** Presses the check button and lets the check finish. */
async function checkByHand() {
  click(buttonNamed("Check for Updates"));
  await settle();
  expect(useSettingsStore.getState().updateChecking).toBe(false);
}

/** A page whose forced check found `manifest`. */
async function pageWithRelease(manifest: Record<string, unknown>) {
  host.answer = json(manifest);
  renderForTest(<AboutPage />);
  await checkByHand();
  expect(card()).not.toBeNull();
}

describe("AboutPage: the forced check", () => {
  it("shows the name, the slogan and the running version", () => {
    renderForTest(<AboutPage />);
    const page = document.body.textContent!;
    expect(page).toContain("Tarnix");
    expect(page).toContain("Your AI desktop co-worker");
    expect(document.querySelector("[data-current-version]")!.textContent).toBe("Current versionv2.0.1");
    // No check has run yet, so nothing is claimed about the version.
    expect(statusLine()!.getAttribute("data-check-status")).toBe("unchecked");
    expect(statusLine()!.textContent).toBe("");
  });

  it("a check that finds nothing says just checked for three seconds, then only up to date", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    host.answer = json({ version: "2.0.1" });
    renderForTest(<AboutPage />);
    await checkByHand();
    expect(statusLine()!.getAttribute("data-check-status")).toBe("just-checked");
    expect(statusLine()!.textContent).toBe("You are up to dateJust checked");
    await act(() => vi.advanceTimersByTimeAsync(2_999));
    expect(statusLine()!.getAttribute("data-check-status")).toBe("just-checked");
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(statusLine()!.getAttribute("data-check-status")).toBe("up-to-date");
    expect(statusLine()!.textContent).toBe("You are up to date");
  });

  it.each([
    ["status 500", json("internal error", 500), "the update server answered with status 500"],
    ["status 503", json({ version: "9.9.9" }, 503), "the update server answered with status 503"],
    ["a manifest without a version", json({ notes: "x" }), "the manifest names no version"],
    ["a body that is not JSON", json("{ version"), "JSON"],
    ["a network failure", null, "fetch failed"],
  ])("a check that fails on %s stays failed with its reason, never up to date", async (_what, answer, reason) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    host.answer = answer;
    renderForTest(<AboutPage />);
    await checkByHand();
    const failed = () => {
      expect(statusLine()!.getAttribute("data-check-status")).toBe("error");
      expect(statusLine()!.textContent).toContain("Update check failed");
      expect(statusLine()!.querySelector("[data-check-failure-reason]")!.textContent).toContain(reason);
      expect(statusLine()!.textContent).not.toContain("up to date");
    };
    failed();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    failed();
  });

  it("a failure shown stays until the next check, which replaces it", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    host.answer = json("down", 502);
    renderForTest(<AboutPage />);
    await checkByHand();
    expect(statusLine()!.getAttribute("data-check-status")).toBe("error");
    host.answer = json({ version: "2.0.1" });
    await checkByHand();
    expect(statusLine()!.getAttribute("data-check-status")).toBe("just-checked");
    expect(statusLine()!.querySelector("[data-check-failure-reason]")).toBeNull();
  });

  it("the button says checking and is disabled while a check runs", async () => {
    let answer!: (response: Response) => void;
    host.answer = () => new Promise<Response>((resolve) => (answer = resolve));
    renderForTest(<AboutPage />);
    click(buttonNamed("Check for Updates"));
    await settle();
    expect(answer).toBeTypeOf("function");
    expect(buttonNamed("Checking...").disabled).toBe(true);
    answer(new Response(JSON.stringify({ version: "2.0.1" })));
    await settle();
    expect(buttonNamed("Check for Updates").disabled).toBe(false);
  });
});

describe("AboutPage: a newer release", () => {
  it("shows the version without a doubled v and opens its page", async () => {
    await pageWithRelease(NEWER);
    expect(card()!.querySelector("[data-new-version]")!.textContent).toBe("v2.1.0");
    expect(card()!.textContent).toContain("Release Notes");
    click(buttonNamed("Download Update"));
    await settle();
    expect(host.opened).toEqual([`${SERVER}/download/2.1.0`]);
    expect(failureLine()).toBeNull();
  });

  it.each([
    ["a page on another host", "https://evil.example/tarnix.dmg"],
    ["a user-info trick", `https://updates.tarnix.app@evil.example/`],
    ["a script address", "javascript:alert(document.cookie)"],
    ["a plain-http page", "http://updates.tarnix.app/download"],
  ])("refuses %s: the failure line with its reason replaces the button; retry fails the same way", async (_what, page) => {
    await pageWithRelease({ ...NEWER, download_url: page });
    click(buttonNamed("Download Update"));
    await settle();
    expect(failureLine()!.textContent).toContain("Download failed");
    expect(failureLine()!.textContent).toContain(`Not opened: ${page} is not an https page`);
    expect(() => buttonNamed("Download Update")).toThrow();
    click(buttonNamed("Retry"));
    await settle();
    expect(failureLine()!.textContent).toContain(`Not opened: ${page} is not an https page`);
    expect(host.opened).toEqual([]);
  });

  it("with no release seen since start the download button shows the failure line", async () => {
    // A fresh start: no check has run in this page's life.
    vi.resetModules();
    const fresh = {
      page: await import("./AboutPage"),
      settings: await import("../../settings/settingsStore"),
    };
    fresh.settings.useSettingsStore.setState({
      updateInfo: { version: "2.1.0", releaseNotes: "", releaseUrl: `${SERVER}/x`, publishedAt: "" },
    });
    renderForTest(<fresh.page.AboutPage />);
    click(buttonNamed("Download Update"));
    await settle();
    expect(failureLine()!.textContent).toContain("Download failed");
    expect(failureLine()!.textContent).toContain("No pending update");
    expect(host.opened).toEqual([]);
  });

  it("renders the notes as Markdown and drops raw HTML", async () => {
    const notes = [
      "## What's new",
      "",
      "- **Faster** start",
      "- fewer crashes",
      "",
      '<img src=x onerror="window.__pwned = 1">',
      "",
      "<script>window.__pwned = 2</script>",
      "",
      'inline <b onclick="x()">html</b> <iframe src="https://evil.example"></iframe> end',
    ].join("\n");
    await pageWithRelease({ ...NEWER, notes });
    const shown = card()!.querySelector("[data-release-notes]")!;
    expect(shown.querySelector("h4")!.textContent).toBe("What's new");
    expect([...shown.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Faster start", "fewer crashes"]);
    expect(shown.querySelector("strong")!.textContent).toBe("Faster");
    expect(shown.querySelectorAll("img, script, iframe, b, [onerror], [onclick]")).toHaveLength(0);
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it.each([
    ["an https link", "https://example.org/changelog", ["https://example.org/changelog"]],
    ["an http link", "http://example.org/changelog", ["http://example.org/changelog"]],
    ["a script link", "javascript:alert(1)", []],
    ["a file link", "file:///etc/passwd", []],
    ["a page-relative link", "/settings", []],
  ])("%s in the notes never navigates; only web addresses open", async (_what, href, expected) => {
    await pageWithRelease({ ...NEWER, notes: `See [the changelog](${href}).` });
    const link = card()!.querySelector("[data-release-notes] a")!;
    const event = new MouseEvent("click", { bubbles: true, cancelable: true });
    act(() => void link.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    await settle();
    expect(host.opened).toEqual(expected);
  });

  it("notes of only blanks show the heading and no text", async () => {
    await pageWithRelease({ ...NEWER, notes: "   \n  \n" });
    expect(card()!.textContent).toContain("Release Notes");
    expect(card()!.querySelector("[data-release-notes]")).toBeNull();
  });
});

describe("FeedbackPage", () => {
  it("offers the build's feedback address as a mail link opened through the host", async () => {
    (globalThis as Record<string, unknown>).__TARNIX_TEST_BUILD_SETTINGS__ = { feedbackAddress: "hello@example.org" };
    renderForTest(<FeedbackPage />);
    const link = document.querySelector<HTMLAnchorElement>("a[href^='mailto:']")!;
    expect(link.getAttribute("href")).toBe("mailto:hello@example.org");
    expect(link.textContent).toBe("请发送邮件至 hello@example.org（岚朵奇）");
    expect(document.body.textContent).toContain("Share feedback or discuss ideas");
    const event = new MouseEvent("click", { bubbles: true, cancelable: true });
    act(() => void link.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    await settle();
    expect(host.opened).toEqual(["mailto:hello@example.org"]);
  });
});
