import { describe, expect, it } from "vitest";
import type { CommandRiskLevel } from "../commandRisk";
import { getPermissionPolicy } from "./policy";

const LEVELS: CommandRiskLevel[] = ["safe", "warn", "danger", "block"];

// Whether a command is asked, per mode: [level] -> [readOnly false, readOnly true].
const ASKS: Record<string, Record<CommandRiskLevel, [boolean, boolean]>> = {
  default: { safe: [false, false], warn: [true, true], danger: [true, true], block: [false, false] },
  auto: { safe: [false, false], warn: [true, false], danger: [true, false], block: [false, false] },
  strict: { safe: [true, true], warn: [true, true], danger: [true, true], block: [true, true] },
};

describe("command confirmation by mode, risk level and read-only", () => {
  const rows = Object.entries(ASKS).flatMap(([mode, byLevel]) =>
    LEVELS.flatMap((level) => [false, true].map((readOnly) => ({ mode, level, readOnly, asks: byLevel[level][readOnly ? 1 : 0] }))),
  );

  it.each(rows)("$mode, $level, readOnly $readOnly: asks $asks", ({ mode, level, readOnly, asks }) => {
    const policy = getPermissionPolicy(mode);
    expect(policy.shouldConfirmCommand({ command: "x", level, reason: "" }, readOnly)).toBe(asks);
  });

  it("an unknown mode acts as the default one", () => {
    for (const mode of ["", "AUTO", undefined, 3]) {
      const policy = getPermissionPolicy(mode);
      expect(policy.shouldConfirmCommand({ command: "x", level: "warn", reason: "" }, true)).toBe(true);
      expect(policy.shouldConfirmCommand({ command: "x", level: "safe", reason: "" }, false)).toBe(false);
    }
  });
});

describe("file-access confirmation by mode", () => {
  it.each([
    { mode: "default", capability: "read", needed: true, asks: true },
    { mode: "default", capability: "write", needed: false, asks: false },
    { mode: "auto", capability: "read", needed: true, asks: false },
    { mode: "auto", capability: "write", needed: true, asks: true },
    { mode: "strict", capability: "read", needed: false, asks: true },
  ])("$mode, $capability, needed $needed: asks $asks", ({ mode, capability, needed, asks }) => {
    expect(getPermissionPolicy(mode).shouldConfirmFileAccess(capability, needed)).toBe(asks);
  });

  it("only the strict mode confirms other tools", () => {
    expect(["default", "auto", "strict"].map((m) => getPermissionPolicy(m).shouldConfirmOtherTool())).toEqual([false, false, true]);
  });
});
