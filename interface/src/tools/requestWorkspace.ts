// The request_workspace tool: asks the user to pick the folder to work in,
// suggesting a system folder when the model names one.

import { getAgentRun, getFirstAgentRun } from "../permissions/agentRuns";
import { requestWorkspaceChoice } from "../permissions/approvals";
import { getSystemPaths, type SystemPaths } from "./registry";
import { TOOL_NAMES } from "./common/toolNames";
import type { ToolContext, ToolDefinition } from "./types";

type SystemFolder = keyof Pick<SystemPaths, "downloads" | "desktop" | "documents" | "home">;

/** Folder names the model may pass, lower-cased, and the system folder each means. */
const FOLDER_ALIASES: Readonly<Record<string, SystemFolder>> = {
  下载: "downloads",
  下载文件夹: "downloads",
  downloads: "downloads",
  桌面: "desktop",
  desktop: "desktop",
  文档: "documents",
  文档文件夹: "documents",
  documents: "documents",
  主目录: "home",
  home: "home",
};

async function suggestedFolder(hint: unknown): Promise<string | undefined> {
  if (typeof hint !== "string") return undefined;
  const key = hint.trim().toLowerCase();
  const folder = Object.hasOwn(FOLDER_ALIASES, key) ? FOLDER_ALIASES[key] : undefined;
  if (!folder) return undefined;
  try {
    return (await getSystemPaths())[folder];
  } catch {
    return undefined;
  }
}

/** The conversation the call belongs to: the context's, else its loop's, else the first running loop's. */
function conversationOf(context: ToolContext): string {
  if (context.conversationId) return context.conversationId;
  const run = context.loopId !== undefined ? getAgentRun(context.loopId) : getFirstAgentRun();
  return run?.conversationId ?? "";
}

export const requestWorkspaceTool: ToolDefinition = {
  name: TOOL_NAMES.REQUEST_WORKSPACE,
  description:
    "请求用户选择工作区文件夹。当用户的请求涉及文件操作但没有设置工作区时，调用此工具让用户选择工作目录。",
  inputSchema: {
    type: "object",
    properties: {
      reason: {
        type: "string",
        description: '向用户解释为什么需要选择工作区，例如"你想整理文件，需要先选择一个工作目录"',
      },
      folder_hint: {
        type: "string",
        description: '用户提到的文件夹名称，如"下载"、"桌面"、"文档"。工具会自动解析为完整路径',
      },
    },
    required: ["reason"],
  },
  isConcurrencySafe: false,
  async execute(input, context) {
    const reason = typeof input.reason === "string" ? input.reason : String(input.reason ?? "");
    const suggested = await suggestedFolder(input.folder_hint);
    const chosen = await requestWorkspaceChoice(reason, conversationOf(context), suggested);
    return chosen !== null
      ? `用户已选择工作区：${chosen}`
      : "用户取消了工作区选择。请告知用户需要先选择工作目录才能进行文件操作。";
  },
};
