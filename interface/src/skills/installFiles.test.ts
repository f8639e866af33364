// The bits an installed file gets from the mode its source had.

import { describe, expect, it } from "vitest";
import { installedFileMode } from "./installFiles";

describe("installedFileMode", () => {
  it.each([
    ["a script", 0o100755, 0o755],
    ["owner execute only", 0o100744, 0o755],
    ["group execute only", 0o100654, 0o755],
    ["other execute only", 0o100645, 0o755],
    ["a plain file", 0o100644, 0o644],
    ["owner read and write only", 0o100600, 0o644],
    ["group and other write", 0o100666, 0o644],
    ["every bit", 0o100777, 0o755],
    ["setuid", 0o104755, 0o755],
    ["setgid without execute", 0o102644, 0o644],
    ["sticky and group write", 0o101775, 0o755],
    ["no mode recorded", 0, 0o644],
  ])("%s", (_what, source, installed) => {
    expect(installedFileMode(source)).toBe(installed);
  });
});
