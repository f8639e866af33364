// @vitest-environment node
// The interface compares releases against its own version; it must be the
// version the host is built and reports as.

import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { APP_VERSION } from "./appVersion";

const repoFile = (path: string) => readFileSync(new URL(`../../../${path}`, import.meta.url), "utf8");

describe("APP_VERSION", () => {
  it("is the host's version", () => {
    expect(/project\(tarnix VERSION (\S+)/.exec(repoFile("CMakeLists.txt"))?.[1]).toBe(APP_VERSION);
    expect(/kVersion = "([^"]+)"/.exec(repoFile("src/app/app_context.hpp"))?.[1]).toBe(APP_VERSION);
  });
});
