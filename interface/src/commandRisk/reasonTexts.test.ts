// The reasons the user reads when a command is held for approval or refused:
// every reason of the risk tables has its English wording.
import { describe, expect, it } from "vitest";
import {
  COMMAND_RISK_RULES,
  INJECTION_RULES,
  MAX_CLASSIFIED_LENGTH,
  WINDOWS_COMMAND_RISK_RULES,
  WINDOWS_INJECTION_RULES,
  classifyCommand,
  riskReasonText,
} from ".";

const HAN = /\p{Script=Han}/u;

const allReasons = (): string[] => {
  const rules = [
    ...INJECTION_RULES,
    ...WINDOWS_INJECTION_RULES,
    ...Object.values(COMMAND_RISK_RULES).flat(),
    ...Object.values(WINDOWS_COMMAND_RISK_RULES).flat(),
  ];
  return [...new Set(rules.map((r) => r.reason))];
};

describe("risk reasons", () => {
  it("read in English in the English interface, for every rule of the tables", () => {
    const reasons = allReasons();
    expect(reasons.length).toBeGreaterThan(0);
    const untranslated = reasons.filter((reason) => HAN.test(riskReasonText(reason, "en-US")));
    expect(untranslated).toEqual([]);
  });

  it.each<[string, string, string]>([
    ["rm notes.txt", "Deletes files", "删除文件操作"],
    ["rm -rf /", "This command deletes the system root directory", "此命令会删除系统根目录"],
    [`echo ${"a".repeat(MAX_CLASSIFIED_LENGTH + 1)}`, `The command is too long (over ${MAX_CLASSIFIED_LENGTH} characters) to be analysed in full`, `命令过长（超过 ${MAX_CLASSIFIED_LENGTH} 个字符），无法完整分析`],
  ])("%s", (command, english, chinese) => {
    const { reason } = classifyCommand(command);
    expect(riskReasonText(reason, "en-US")).toBe(english);
    expect(riskReasonText(reason, "zh-CN")).toBe(chinese);
  });

  it("leave a safe command's empty reason empty", () => {
    expect(riskReasonText(classifyCommand("ls").reason, "en-US")).toBe("");
  });
});
