// The connector templates of the MCP page: well-known servers the user can
// install with a click once the values each one needs are typed in.

export interface McpTemplateArg {
  /** Position in the argument list that receives the typed value. */
  index: number;
  label: string;
  placeholder: string;
}

export interface McpTemplateEnvVar {
  name: string;
  label: string;
  placeholder: string;
  description: string;
}

export interface McpConnectorTemplate {
  id: string;
  name: string;
  description: string;
  command: string;
  defaultArgs: string[];
  configurableArgs: McpTemplateArg[];
  requiredEnvVars: McpTemplateEnvVar[];
  setupHint?: string;
  defaultTimeout?: number;
  transport?: "stdio" | "http";
  url?: string;
}

function npx(
  name: string,
  args: string[],
  description: string,
  extra: Partial<Pick<McpConnectorTemplate, "configurableArgs" | "requiredEnvVars" | "setupHint" | "defaultTimeout">> = {},
): McpConnectorTemplate {
  return {
    id: name,
    name,
    description,
    command: "npx",
    defaultArgs: ["-y", ...args],
    configurableArgs: extra.configurableArgs ?? [],
    requiredEnvVars: extra.requiredEnvVars ?? [],
    ...(extra.setupHint !== undefined && { setupHint: extra.setupHint }),
    ...(extra.defaultTimeout !== undefined && { defaultTimeout: extra.defaultTimeout }),
  };
}

export const BROWSER_BRIDGE_TEMPLATE = "tarnix-browser-bridge";

export const MCP_TEMPLATES: readonly McpConnectorTemplate[] = [
  npx("sqlite", ["mcp-server-sqlite-npx", "/path/to/database.db"], "SQLite 数据库操作和查询", {
    configurableArgs: [{ index: 2, label: "数据库文件路径", placeholder: "/path/to/your/database.db" }],
  }),
  npx("puppeteer", ["@modelcontextprotocol/server-puppeteer"], "浏览器自动化，支持网页截图和交互"),
  npx("memory", ["@modelcontextprotocol/server-memory"], "持久化记忆存储，跨会话保存信息"),
  npx("github", ["@modelcontextprotocol/server-github"], "GitHub API 集成，支持仓库、Issues、PR 操作", {
    requiredEnvVars: [
      {
        name: "GITHUB_PERSONAL_ACCESS_TOKEN",
        label: "GitHub Personal Access Token",
        placeholder: "ghp_xxxxxxxxxxxxxxxxxxxx",
        description: "从 GitHub Settings → Developer settings → Personal access tokens 生成",
      },
    ],
  }),
  npx("slack", ["@modelcontextprotocol/server-slack"], "Slack 集成，发送消息和管理频道", {
    requiredEnvVars: [
      {
        name: "SLACK_BOT_TOKEN",
        label: "Slack Bot Token",
        placeholder: "xoxb-xxxxxxxxxxxx",
        description: "从 Slack API 管理页面获取 Bot Token",
      },
    ],
  }),
  npx("playwright", ["@playwright/mcp@latest"], "浏览器自动化，支持网页操作、截图、表单填写"),
  npx("notion", ["@notionhq/notion-mcp-server"], "Notion 集成，管理页面、数据库和内容", {
    requiredEnvVars: [
      {
        name: "NOTION_API_KEY",
        label: "Notion Integration Token",
        placeholder: "ntn_xxxxxxxxxxxx",
        description: "从 https://www.notion.so/my-integrations 创建并获取",
      },
    ],
  }),
  npx(
    "postgres",
    ["@modelcontextprotocol/server-postgres", "postgresql://localhost:5432/mydb"],
    "PostgreSQL 数据库查询和管理",
    {
      configurableArgs: [
        { index: 2, label: "数据库连接字符串", placeholder: "postgresql://user:password@localhost:5432/dbname" },
      ],
    },
  ),
  npx("docker", ["mcp-server-docker"], "Docker 容器管理，支持列出、启停容器和镜像操作"),
  npx(
    "gitnexus",
    ["gitnexus@latest", "mcp"],
    "GitNexus 代码知识图谱 — 索引仓库、混合搜索、调用链、影响面分析等 16 个 MCP 工具(首次运行需 npx 拉取,启动可能较慢)",
  ),
  npx("sentry", ["@sentry/mcp-server"], "Sentry 错误监控集成，查看和管理 issues", {
    requiredEnvVars: [
      {
        name: "SENTRY_AUTH_TOKEN",
        label: "Sentry Auth Token",
        placeholder: "sntrys_xxxxxxxxxxxx",
        description: "从 sentry.io 的 Settings → Auth Tokens 获取",
      },
    ],
  }),
  npx("linear", ["@tacticlaunch/mcp-linear"], "Linear 项目管理集成，管理 Issues 和项目", {
    requiredEnvVars: [
      {
        name: "LINEAR_API_KEY",
        label: "Linear API Key",
        placeholder: "lin_api_xxxxxxxxxxxx",
        description: "从 Linear Settings → API 获取",
      },
    ],
  }),
  npx(
    "chrome-devtools",
    ["chrome-devtools-mcp@latest"],
    "Chrome DevTools 浏览器调试与自动化，支持截图、网络监控、性能分析、页面操作",
  ),
  npx(
    BROWSER_BRIDGE_TEMPLATE,
    ["tarnix-browser-bridge@latest"],
    "岚朵奇浏览器桥接，配合 Chrome 插件实现网页自动化：点击、填写、提取数据、截图等",
    {
      setupHint:
        "需配合 Tarnix Browser Bridge Chrome 扩展使用：从它的代码仓库下载并解压，" +
        "在 Chrome 打开 chrome://extensions ，开启右上角的「开发者模式」，点击「加载已解压的扩展程序」并选择解压后的文件夹。",
      defaultTimeout: 120_000,
    },
  ),
];

export const TEMPLATE_NAMES: ReadonlySet<string> = new Set(MCP_TEMPLATES.map((t) => t.name));

export function templateNamed(name: string): McpConnectorTemplate | undefined {
  return MCP_TEMPLATES.find((t) => t.name === name);
}

export function argKey(template: McpConnectorTemplate, index: number): string {
  return `${template.id}-${index}`;
}

export function envKey(template: McpConnectorTemplate, name: string): string {
  return `${template.id}-env-${name}`;
}

export interface MissingValue {
  /** The variable's name, or the argument's position. */
  id: string;
  label: string;
}

/** The required values still blank: environment values first, then arguments. */
export function missingTemplateValues(template: McpConnectorTemplate, values: Record<string, string>): MissingValue[] {
  const missing: MissingValue[] = [];
  for (const env of template.requiredEnvVars) {
    if (!(values[envKey(template, env.name)] ?? "").trim()) missing.push({ id: env.name, label: env.label });
  }
  for (const arg of template.configurableArgs) {
    if (!(values[argKey(template, arg.index)] ?? "").trim()) missing.push({ id: String(arg.index), label: arg.label });
  }
  return missing;
}

/** A run of text from "http://" or "https://" to the next white space. */
const LINK = /https?:\/\/\S+/g;

export type HintPart = { text: string } | { link: string };

/** The setup hint cut into plain runs and web addresses. */
export function hintParts(hint: string): HintPart[] {
  const parts: HintPart[] = [];
  let at = 0;
  for (const match of hint.matchAll(LINK)) {
    if (match.index > at) parts.push({ text: hint.slice(at, match.index) });
    parts.push({ link: match[0] });
    at = match.index + match[0].length;
  }
  if (at < hint.length) parts.push({ text: hint.slice(at) });
  return parts;
}
