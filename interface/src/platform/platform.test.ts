import { afterEach, describe, expect, it, vi } from "vitest";

/** A fresh copy of the module, as on page load, with the host's platform value. */
async function loadPlatform(platform: string | undefined) {
  vi.resetModules();
  if (platform !== undefined) {
    window.__TARNIX_INTERNALS__ = { transport: "desktop", label: "main", os: { platform } };
  }
  return import("./platform");
}

afterEach(() => {
  delete window.__TARNIX_INTERNALS__;
});

describe("platform detection", () => {
  it("before initPlatform: warns and answers unknown; isMac and isWindows are false", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const platform = await loadPlatform("macos");

    expect(platform.getPlatform()).toBe("unknown");
    expect(warn).toHaveBeenCalledExactlyOnceWith(
      '[platform] getPlatform() called before initPlatform() — defaulting to "unknown"',
    );
    expect(platform.isMac()).toBe(false);
    expect(platform.isWindows()).toBe(false);
  });

  it.each([
    { injected: "macos", mac: true, windows: false },
    { injected: "windows", mac: false, windows: true },
    { injected: "linux", mac: false, windows: false },
    { injected: undefined, mac: false, windows: false },
  ])("after initPlatform with $injected", async ({ injected, mac, windows }) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const platform = await loadPlatform(injected);
    const expected = injected ?? "unknown";

    await expect(platform.initPlatform()).resolves.toBe(expected);
    expect(platform.getPlatform()).toBe(expected);
    expect(platform.isMac()).toBe(mac);
    expect(platform.isWindows()).toBe(windows);
    expect(warn).not.toHaveBeenCalled();
  });

  it("readOsPlatform reads fresh; the cache changes only when initPlatform runs again", async () => {
    const platform = await loadPlatform("macos");
    await platform.initPlatform();

    window.__TARNIX_INTERNALS__!.os.platform = "windows";
    expect(platform.readOsPlatform()).toBe("windows");
    expect(platform.getPlatform()).toBe("macos");

    await platform.initPlatform();
    expect(platform.getPlatform()).toBe("windows");
    expect(platform.isWindows()).toBe(true);
  });
});
