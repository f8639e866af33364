import { describe, expect, it } from "vitest";
import { reportPlanTool } from "./reportPlan";

describe("report_plan", () => {
  it.each<[string, unknown, string]>([
    ["three steps", ["扫描桌面文件", "识别发票", "移动发票到文件夹"], "已记录执行计划：3个步骤"],
    ["one step", ["整理"], "已记录执行计划：1个步骤"],
    ["no steps", [], "已记录执行计划"],
    ["steps missing", undefined, "已记录执行计划"],
    ["steps that are no list", "do it all", "已记录执行计划"],
  ])("%s", async (_, steps, expected) => {
    expect(await reportPlanTool.execute(steps === undefined ? {} : { steps }, {})).toBe(expected);
  });
});
