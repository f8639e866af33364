import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { markSystemFonts } from "./systemFonts";

afterEach(() => {
  delete document.documentElement.dataset.fonts;
});

const LINUX_WEBKIT =
  "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";

describe("system font stacks", () => {
  it.each([
    ["Linux x86_64", LINUX_WEBKIT, "linux"],
    ["", LINUX_WEBKIT, "linux"],
    ["MacIntel", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)", undefined],
    ["Win32", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko)", undefined],
    ["Linux armv8l", "Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 (KHTML, like Gecko)", undefined],
  ])("platform %j, agent %s: marked %j", (platform, userAgent, expected) => {
    markSystemFonts(document, { platform, userAgent } as Navigator);
    expect(document.documentElement.dataset.fonts).toBe(expected);
  });

  // The Linux stacks must pick what the full ones pick there: the same
  // families in the same order, less those only macOS and Windows carry.
  it("gives Linux the full stacks without the macOS and Windows families", () => {
    const css = readFileSync(join(dirname(dirname(fileURLToPath(import.meta.url))), "styles.css"), "utf8");
    const stacks = (name: string) =>
      [...css.matchAll(new RegExp(`--${name}:([^;]+);`, "g"))].map((m) =>
        (m[1] ?? "").split(",").map((family) => family.trim()),
      );
    const macAndWindowsOnly = new Set([
      "-apple-system",
      "BlinkMacSystemFont",
      '"SF Pro Text"',
      '"Segoe UI"',
      '"PingFang SC"',
      '"Microsoft YaHei"',
      "ui-monospace",
      '"SF Mono"',
      "Menlo",
    ]);
    for (const name of ["font-sans", "font-mono"]) {
      const [full, linux, ...more] = stacks(name);
      expect(more).toEqual([]);
      expect(linux).toEqual(full?.filter((family) => !macAndWindowsOnly.has(family)));
    }
  });
});
