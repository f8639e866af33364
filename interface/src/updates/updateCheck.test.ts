// @vitest-environment node
// The update check against the loopback update server of tests/support
// (real sockets, node's fetch in place of the host's HTTP client), the
// version order, and which release pages may be opened.

import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";

const opened = vi.hoisted(() => [] as string[]);
// Node's fetch; `heads` counts the answers whose status line has arrived.
const answers = vi.hoisted(() => ({ heads: 0 }));
vi.mock("../platform/nativeFetch", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../platform/nativeFetch")>()),
  getNativeFetch: async () => async (input: RequestInfo | URL, init?: RequestInit) => {
    const response = await globalThis.fetch(input, init);
    answers.heads += 1;
    return response;
  },
}));
// The host: the opener records its addresses; nothing else answers.
vi.mock("../platform/bridge", () => ({
  invoke: async (cmd: string, args?: { url?: string }) => {
    if (cmd === "plugin:opener|open_url") {
      opened.push(String(args?.url));
      return null;
    }
    throw "no host in unit tests";
  },
}));

import { setLocaleSetting } from "../i18n";
import { useSettingsStore } from "../settings/settingsStore";
import { checkedDownloadPage, DownloadPageRefused } from "./downloadPage";
import {
  checkForUpdate,
  checkForUpdatesNow,
  isNewerVersion,
  openDownloadPage,
  openPendingUpdate,
  runUpdateCheck,
  UPDATE_CHECK_INTERVAL_MS,
} from "./updateCheck";

interface UpdateServer {
  origin: string;
  port: number;
  requests: { name: string | null; path: string }[];
  base(name: string): string;
  set(name: string, entry: unknown): void;
  count(name: string): number;
  reset(): void;
  close(): Promise<void>;
}
const serverModule = (await import(
  /* @vite-ignore */ new URL("../../../tests/support/update_server.mjs", import.meta.url).href
)) as { startUpdateServer(): Promise<UpdateServer>; NEWER_NOTES: string };

let server: UpdateServer;
beforeAll(async () => {
  server = await serverModule.startUpdateServer();
});
afterAll(() => server.close());

function pointAt(name: string, settings: Record<string, unknown> = {}) {
  (globalThis as Record<string, unknown>).__TARNIX_TEST_BUILD_SETTINGS__ = { updateServer: server.base(name), ...settings };
}

const store = () => useSettingsStore.getState();

beforeEach(() => {
  setLocaleSetting("en-US");
  server.reset();
  opened.length = 0;
  useSettingsStore.setState({ updateInfo: null, updateChecking: false, lastUpdateCheck: 0 });
});
afterEach(() => {
  delete (globalThis as Record<string, unknown>).__TARNIX_TEST_BUILD_SETTINGS__;
  vi.useRealTimers();
});

describe("isNewerVersion", () => {
  it.each([
    ["2.0.10", "2.0.9", true],
    ["2.0.9", "2.0.10", false],
    ["2.1", "2.0.9", true],
    ["2.0.1", "2.0.1.0", false],
    ["2.0.1.0", "2.0.1", false],
    ["2.0.1", "2.0.1", false],
    ["2.0.1-beta", "2.0.1", false],
    ["2.0.1-2", "2.0.1", true],
    ["2.0.2", "2.0.1-9", true],
    ["10.0.0", "9.99.99", true],
    ["v2.1.0", "2.0.1", true],
    ["V2.1.0", "2.0.1", true],
    ["v2.0.1", "2.0.1", false],
    ["2.0.1", "v2.0.1", false],
    ["2.0.1", "v2.1.0", false],
    ["release", "2.0.1", false],
    ["2.0.01", "2.0.1", false],
    ["2.0.12345678901234567890", "2.0.12345678901234567889", true],
  ])("%s newer than %s: %s", (a, b, newer) => {
    expect(isNewerVersion(a, b)).toBe(newer);
  });
});

describe("checkForUpdate", () => {
  it("reports a newer release with its notes, date and page", async () => {
    pointAt("newer");
    expect(await checkForUpdate()).toEqual({
      current: "2.0.1",
      latest: "2.1.0",
      updateAvailable: true,
      released: "2026-12-01",
      notes: serverModule.NEWER_NOTES,
      downloadUrl: `https://127.0.0.1:${server.port}/download/2.1.0`,
    });
    const [request] = server.requests;
    expect(request!.path).toMatch(/^\/newer\/version\.json\?t=\d+$/);
  });

  it.each([
    ["the running version", "equal", { updateAvailable: false, latest: "2.0.1" }],
    ["a version written with a v", "vprefixed", { updateAvailable: true, latest: "v2.1.0" }],
  ])("reads %s", async (_what, name, expected) => {
    server.set("vprefixed", { status: 200, body: { version: "v2.1.0" } });
    pointAt(name);
    expect(await checkForUpdate()).toMatchObject(expected);
  });

  it.each([
    ["a numeric version", "numeric"],
    ["status 500", "error"],
    ["a body that is not JSON", "badjson"],
    ["no manifest at all (404)", "missing"],
  ])("gives null for %s", async (_what, name) => {
    pointAt(name);
    expect(await checkForUpdate()).toBeNull();
    expect(server.count(name)).toBe(1);
  });

  it("gives null for an unreachable server", async () => {
    pointAt("newer");
    const closed = await serverModule.startUpdateServer();
    const address = closed.base("newer");
    await closed.close();
    (globalThis as Record<string, unknown>).__TARNIX_TEST_BUILD_SETTINGS__ = { updateServer: address };
    expect(await checkForUpdate()).toBeNull();
  });

  it("without download_url the page is the server folder", async () => {
    server.set("bare", { status: 200, body: { version: "3.0.0" } });
    pointAt("bare");
    expect((await checkForUpdate())!.downloadUrl).toBe(server.base("bare"));
  });

  it.each([
    ["never answers", "hang"],
    ["never finishes its body", "stall"],
  ])("ends with null after 5 s when the server %s", async (_what, name) => {
    pointAt(name);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const result = checkForUpdate();
    // Real waits (the fake clock stands still meanwhile) until the server holds the
    // request and, for the stalled answer, its status line has arrived.
    answers.heads = 0;
    const arrived = () => server.count(name) === 1 && (name !== "stall" || answers.heads === 1);
    const giveUp = Date.now() + 10_000;
    while (!arrived() && Date.now() < giveUp) await new Promise((resolve) => setImmediate(resolve));
    expect(arrived()).toBe(true);
    await vi.advanceTimersByTimeAsync(4_999);
    let settled = false;
    void result.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toBeNull();
  });
});

describe("runUpdateCheck", () => {
  it("stores a newer release and makes its page the pending one", async () => {
    pointAt("newer");
    const before = Date.now();
    const info = await runUpdateCheck();
    expect(info).toEqual({
      version: "2.1.0",
      releaseNotes: serverModule.NEWER_NOTES,
      releaseUrl: `https://127.0.0.1:${server.port}/download/2.1.0`,
      publishedAt: "2026-12-01",
    });
    expect(store().updateInfo).toEqual(info);
    expect(store().updateChecking).toBe(false);
    expect(store().lastUpdateCheck).toBeGreaterThanOrEqual(before);
    await openPendingUpdate();
    expect(opened).toEqual([`https://127.0.0.1:${server.port}/download/2.1.0`]);
  });

  it("sends nothing within six hours of the last answered check unless forced", async () => {
    pointAt("newer");
    useSettingsStore.setState({ lastUpdateCheck: Date.now() - UPDATE_CHECK_INTERVAL_MS + 60_000 });
    expect(await runUpdateCheck()).toBeNull();
    expect(server.count("newer")).toBe(0);
    expect(await runUpdateCheck(true)).not.toBeNull();
    expect(server.count("newer")).toBe(1);

    useSettingsStore.setState({ lastUpdateCheck: Date.now() - UPDATE_CHECK_INTERVAL_MS - 1 });
    expect(await runUpdateCheck()).not.toBeNull();
    expect(server.count("newer")).toBe(2);
  });

  it("an error status counts as a check for the throttle; an unreachable server does not", async () => {
    pointAt("error");
    expect(await runUpdateCheck()).toBeNull();
    const answeredAt = store().lastUpdateCheck;
    expect(answeredAt).toBeGreaterThan(0);
    expect(await runUpdateCheck()).toBeNull();
    expect(server.count("error")).toBe(1);

    useSettingsStore.setState({ lastUpdateCheck: 0 });
    const gone = await serverModule.startUpdateServer();
    const address = gone.base("newer");
    await gone.close();
    (globalThis as Record<string, unknown>).__TARNIX_TEST_BUILD_SETTINGS__ = { updateServer: address };
    expect(await runUpdateCheck()).toBeNull();
    expect(store().lastUpdateCheck).toBe(0);
  });

  it("an error status forgets the known release; a failure to reach the server keeps it", async () => {
    pointAt("newer");
    await runUpdateCheck(true);
    pointAt("badjson");
    expect(await runUpdateCheck(true)).toBeNull();
    expect(store().updateInfo?.version).toBe("2.1.0");
    pointAt("error");
    expect(await runUpdateCheck(true)).toBeNull();
    expect(store().updateInfo).toBeNull();
    await expect(openPendingUpdate()).rejects.toThrow("No pending update");
  });

  it("the running version is no update", async () => {
    pointAt("equal");
    expect(await runUpdateCheck(true)).toBeNull();
    expect(store().updateInfo).toBeNull();
  });
});

describe("checkForUpdatesNow", () => {
  it.each([
    ["a newer release", "newer", "update"],
    ["the running version", "equal", "up-to-date"],
    ["status 500", "error", "failed"],
    ["a body that is not JSON", "badjson", "failed"],
    ["a numeric version", "numeric", "failed"],
  ])("says how the forced check ended for %s", async (_what, name, kind) => {
    pointAt(name);
    useSettingsStore.setState({ lastUpdateCheck: Date.now() });
    expect((await checkForUpdatesNow()).kind).toBe(kind);
    expect(server.count(name)).toBe(1);
  });

  it("an unreachable server is a failed check, not an answer", async () => {
    const gone = await serverModule.startUpdateServer();
    const address = gone.base("equal");
    await gone.close();
    (globalThis as Record<string, unknown>).__TARNIX_TEST_BUILD_SETTINGS__ = { updateServer: address };
    expect((await checkForUpdatesNow()).kind).toBe("failed");
    expect(store().updateChecking).toBe(false);
  });
});

describe("the download-page rule", () => {
  const SETTINGS = { updateServer: "https://updates.tarnix.app", downloadHosts: ["downloads.tarnix.app", "Mirror.Example.NET"] };
  it.each([
    ["https://updates.tarnix.app/releases/2.1.0", "https://updates.tarnix.app/releases/2.1.0"],
    ["https://UPDATES.tarnix.app:8443/x?y=1#z", "https://updates.tarnix.app:8443/x?y=1#z"],
    ["https://downloads.tarnix.app/", "https://downloads.tarnix.app/"],
    ["https://mirror.example.net/tarnix", "https://mirror.example.net/tarnix"],
    ["  https://updates.tarnix.app/a  ", "https://updates.tarnix.app/a"],
  ])("opens %s", (address, page) => {
    pointAt("newer", SETTINGS);
    expect(checkedDownloadPage(address)).toBe(page);
  });

  it.each([
    "http://updates.tarnix.app/releases",
    "javascript:alert(1)",
    "file:///etc/passwd",
    "https://evil.example/updates.tarnix.app",
    "https://updates.tarnix.app@evil.example/",
    "https://user:pw@updates.tarnix.app/",
    "https://updates.tarnix.app.evil.example/",
    "https://evil.example:443\\@updates.tarnix.app/",
    "https:\\\\evil.example\\updates.tarnix.app",
    "//updates.tarnix.app/x",
    "mailto:someone@updates.tarnix.app",
    "",
    "not a url",
  ])("refuses %s", (address) => {
    pointAt("newer", SETTINGS);
    expect(() => checkedDownloadPage(address)).toThrow(DownloadPageRefused);
  });

  it("openDownloadPage hands only an allowed page to the opener, and says why it refused", async () => {
    pointAt("newer", SETTINGS);
    await openDownloadPage("https://downloads.tarnix.app/2.1.0");
    await expect(openDownloadPage("https://updates.tarnix.app@evil.example/")).rejects.toThrow(
      "Not opened: https://updates.tarnix.app@evil.example/ is not an https page of the update server or of an allowed download host",
    );
    await expect(openDownloadPage("javascript:alert(1)")).rejects.toBeInstanceOf(DownloadPageRefused);
    expect(opened).toEqual(["https://downloads.tarnix.app/2.1.0"]);
  });

  it("the server folder of an http update server is refused, like any http page", async () => {
    server.set("bare", { status: 200, body: { version: "3.0.0" } });
    pointAt("bare");
    await runUpdateCheck(true);
    await expect(openPendingUpdate()).rejects.toBeInstanceOf(DownloadPageRefused);
    expect(opened).toEqual([]);
  });

  it("a hostile page in the manifest is never opened", async () => {
    server.set("hostile", { status: 200, body: { version: "9.0.0", download_url: "javascript:fetch('//evil.example')" } });
    pointAt("hostile");
    await runUpdateCheck(true);
    await expect(openPendingUpdate()).rejects.toBeInstanceOf(DownloadPageRefused);
    expect(opened).toEqual([]);
  });
});
