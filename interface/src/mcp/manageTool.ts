// The tool manage_mcp_server: the agent searches the catalogue, installs a
// server (the user approves it first) or makes one available.

import { findCatalogEntry } from "./catalog";
import { ensureMcpServer, installMcpServer, searchMcpCatalog } from "./install";
import { errorMessage } from "../base/errors";

export const MANAGE_MCP_SERVER_TOOL_NAME = "manage_mcp_server";

const text = (value: unknown) => (typeof value === "string" && value !== "" ? value : undefined);

function envInput(value: unknown): Record<string, string> | undefined {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  const env: Record<string, string> = {};
  for (const [key, item] of Object.entries(value)) {
    if (typeof item === "string") env[key] = item;
    else if (typeof item === "number" || typeof item === "boolean") env[key] = String(item);
  }
  return env;
}

function searchAnswer(query: string): string {
  const found = searchMcpCatalog(query);
  if (found.length === 0) return `未找到匹配 "${query}" 的 MCP Server。你可以用 web_search 搜索 "${query} MCP server" 寻找社区方案。`;
  const lines = [`找到 ${found.length} 个可用的 MCP Server:`];
  for (const entry of found) {
    const hinted = Object.keys(entry.env).filter((name) => entry.envHints?.[name] !== undefined);
    lines.push(`- **${entry.name}**: ${entry.description}${hinted.length > 0 ? ` (需要: ${hinted.join(", ")})` : ""}`);
  }
  lines.push("", '使用 manage_mcp_server(action: "install", name: "...") 安装。安装前请告知用户并获得确认。');
  return lines.join("\n");
}

export const manageMcpServerTool = {
  name: MANAGE_MCP_SERVER_TOOL_NAME,
  description:
    "搜索、安装或确保 MCP 工具服务可用。当执行任务时发现缺少某种工具能力（如操作 GitHub、Slack、数据库、浏览器等）时使用。注意：这不是通用软件安装工具，不要用于安装普通软件。",
  inputSchema: {
    type: "object" as const,
    properties: {
      action: {
        type: "string",
        enum: ["search", "install", "ensure"],
        description:
          "操作类型：search（搜索可用服务）、install（安装服务，需用户确认）、ensure（确保服务可用；尚未安装时会安装，同样需用户确认）",
      },
      query: { type: "string", description: '搜索关键词（action=search 时必填），如 "github"、"slack"、"database"' },
      name: { type: "string", description: "MCP Server 名称（action=install 时必填，来自 search 结果）" },
      env: { type: "object", description: "环境变量键值对（action=install 时可选，如 API Key 等）" },
    },
    required: ["action"],
  },
  isConcurrencySafe: false,

  async execute(input: Record<string, unknown>, context?: { loopId?: string }): Promise<string> {
    const action = input.action;
    if (action === "search") {
      const query = text(input.query);
      if (query === undefined) return "Error: action=search 时必须提供 query 参数";
      return searchAnswer(query);
    }
    if (action === "install") {
      const name = text(input.name);
      if (name === undefined) return "Error: action=install 时必须提供 name 参数";
      const entry = findCatalogEntry(name);
      if (!entry) return `未找到名为 "${name}" 的 MCP Server。请先用 manage_mcp_server(action: "search") 搜索。`;
      try {
        return (await installMcpServer(entry, envInput(input.env), context?.loopId)).message;
      } catch (error) {
        return `安装失败: ${errorMessage(error)}`;
      }
    }
    if (action === "ensure") {
      const name = text(input.name);
      if (name === undefined) return "Error: action=ensure 时必须提供 name 参数";
      try {
        const result = await ensureMcpServer(name, context?.loopId);
        return result.extensionPath ? `${result.message}\nextensionPath: ${result.extensionPath}` : result.message;
      } catch (error) {
        return `确保 MCP 服务可用失败: ${errorMessage(error)}`;
      }
    }
    return `Error: 未知操作 "${String(action)}"。可用操作: search, install, ensure`;
  },
};
