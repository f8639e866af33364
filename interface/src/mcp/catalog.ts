// The built-in catalogue of installable MCP servers, and its search.

import type { McpCatalogEntry } from "./types";

const npx = (pkg: string) => ["-y", pkg];

export const MCP_CATALOG: readonly McpCatalogEntry[] = [
  {
    name: "github",
    description: "GitHub 仓库管理：PR、Issue、代码搜索、仓库操作",
    keywords: ["github", "pr", "pull request", "issue", "repository", "repo", "code review", "git"],
    command: "npx",
    args: npx("@modelcontextprotocol/server-github"),
    env: { GITHUB_PERSONAL_ACCESS_TOKEN: "" },
    envHints: { GITHUB_PERSONAL_ACCESS_TOKEN: "需要 GitHub Personal Access Token (Settings → Developer settings → Tokens)" },
  },
  {
    name: "filesystem",
    description: "文件系统操作：读写文件、目录遍历、文件搜索",
    keywords: ["file", "filesystem", "directory", "folder", "read", "write"],
    command: "npx",
    args: npx("@modelcontextprotocol/server-filesystem"),
    env: {},
  },
  {
    name: "slack",
    description: "Slack 消息：发送消息、读取频道、管理频道",
    keywords: ["slack", "message", "channel", "chat", "team"],
    command: "npx",
    args: npx("@modelcontextprotocol/server-slack"),
    env: { SLACK_BOT_TOKEN: "", SLACK_TEAM_ID: "" },
    envHints: { SLACK_BOT_TOKEN: "Slack Bot Token (https://api.slack.com/apps → Your Apps)", SLACK_TEAM_ID: "Slack Team ID" },
  },
  {
    name: "notion",
    description: "Notion 页面管理：创建、编辑、搜索页面和数据库",
    keywords: ["notion", "page", "database", "wiki", "document", "note"],
    command: "npx",
    args: npx("@notionhq/notion-mcp-server"),
    env: { OPENAPI_MCP_HEADERS: "" },
    envHints: { OPENAPI_MCP_HEADERS: '格式: {"Authorization": "Bearer ntn_****", "Notion-Version": "2022-06-28"}' },
  },
  {
    name: "postgres",
    description: "PostgreSQL 数据库：查询、表结构、数据操作",
    keywords: ["postgres", "postgresql", "database", "sql", "db", "query"],
    command: "npx",
    args: npx("@modelcontextprotocol/server-postgres"),
    env: { DATABASE_URL: "" },
    envHints: { DATABASE_URL: "PostgreSQL 连接字符串，如 postgresql://user:password@localhost:5432/mydb" },
  },
  {
    name: "sqlite",
    description: "SQLite 数据库：查询、表管理",
    keywords: ["sqlite", "database", "sql", "db", "query"],
    command: "npx",
    args: npx("mcp-server-sqlite-npx"),
    env: {},
  },
  {
    name: "google-maps",
    description: "Google 地图：地点搜索、路线规划、地理编码",
    keywords: ["map", "maps", "google maps", "location", "route", "geocode", "place"],
    command: "npx",
    args: npx("@modelcontextprotocol/server-google-maps"),
    env: { GOOGLE_MAPS_API_KEY: "" },
    envHints: { GOOGLE_MAPS_API_KEY: "Google Maps API Key (https://console.cloud.google.com)" },
  },
  {
    name: "brave-search",
    description: "网络搜索：通过 Brave Search API 搜索互联网",
    keywords: ["search", "web", "internet", "browse", "brave"],
    command: "npx",
    args: npx("@modelcontextprotocol/server-brave-search"),
    env: { BRAVE_API_KEY: "" },
    envHints: { BRAVE_API_KEY: "Brave Search API Key (https://brave.com/search/api/)" },
  },
  {
    name: "puppeteer",
    description: "浏览器自动化：网页截图、页面操作、数据抓取",
    keywords: ["browser", "puppeteer", "screenshot", "scrape", "web", "crawl", "automation"],
    command: "npx",
    args: npx("@modelcontextprotocol/server-puppeteer"),
    env: {},
  },
  {
    name: "memory",
    description: "知识图谱记忆：存储和查询实体关系",
    keywords: ["memory", "knowledge", "graph", "entity", "relation"],
    command: "npx",
    args: npx("@modelcontextprotocol/server-memory"),
    env: {},
  },
  {
    name: "sequential-thinking",
    description: "结构化思考：多步推理、问题分解、决策分析",
    keywords: ["thinking", "reasoning", "analysis", "decision", "step-by-step"],
    command: "npx",
    args: npx("@modelcontextprotocol/server-sequential-thinking"),
    env: {},
  },
  {
    name: "tarnix-browser-bridge",
    description: "浏览器桥接：操作用户真实的 Chrome 浏览器，点击、填写、截图、提取数据",
    keywords: ["browser", "chrome", "click", "fill", "screenshot", "scrape", "web", "automation", "tab"],
    command: "npx",
    args: npx("tarnix-browser-bridge@latest"),
    env: {},
    bundledResourceDir: "tarnix-chrome-extension",
  },
];

/** Catalogue entries matching the words of the query, best first, leaving out the names given. */
export function rankMcpCatalog(query: string, installed: ReadonlySet<string>): McpCatalogEntry[] {
  const words = query.toLowerCase().split(/\s+/).filter((word) => word !== "");
  const scored: Array<{ entry: McpCatalogEntry; score: number; order: number }> = [];
  MCP_CATALOG.forEach((entry, order) => {
    if (installed.has(entry.name)) return;
    let score = 0;
    const description = entry.description.toLowerCase();
    for (const word of words) {
      if (entry.name.includes(word)) score += 10;
      if (description.includes(word)) score += 5;
      if (entry.keywords.some((keyword) => keyword.includes(word))) score += 8;
    }
    if (score > 0) scored.push({ entry, score, order });
  });
  return scored.sort((a, b) => b.score - a.score || a.order - b.order).map((s) => s.entry);
}

/** The catalogue entry of exactly this name. */
export function findCatalogEntry(name: string): McpCatalogEntry | undefined {
  return MCP_CATALOG.find((entry) => entry.name === name);
}
