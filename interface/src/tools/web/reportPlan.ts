// The report_plan tool: the model announces the steps it is about to take.
// The chat view shows them from the tool call; the tool only acknowledges.

import { TOOL_NAMES } from "../common/toolNames";
import type { ToolDefinition } from "../types";

/** The acknowledgement of a plan of `steps`. */
export function reportPlanAnswer(steps: unknown): string {
  const count = Array.isArray(steps) ? steps.length : 0;
  return count === 0 ? "已记录执行计划" : `已记录执行计划：${count}个步骤`;
}

export const reportPlanTool: ToolDefinition = {
  name: TOOL_NAMES.REPORT_PLAN,
  description:
    "上报任务执行计划。在开始执行任何任务前必须先调用此工具，告知用户你将要执行的步骤。步骤描述要用用户能理解的业务语言，不要提及工具名称。",
  inputSchema: {
    type: "object",
    properties: {
      steps: {
        type: "array",
        items: { type: "string" },
        description: '任务步骤数组，用用户能理解的语言描述。例如：["扫描桌面文件", "识别发票", "创建发票文件夹", "移动发票到文件夹"]',
      },
    },
    required: ["steps"],
  },
  isConcurrencySafe: false,
  execute: async (input) => reportPlanAnswer(input.steps),
};
