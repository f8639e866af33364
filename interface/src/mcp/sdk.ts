// The Model Context Protocol client library, loaded on the first connection
// (its own chunk) and once per page: the client with a draft 2020-12 schema
// validator, the Streamable HTTP transport and the SSE transport, each
// remembered once it has loaded. A client that failed to load is tried again
// at the next connection.

import type { Client } from "@modelcontextprotocol/sdk/client/index.js";
import type { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";
import type { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import type { jsonSchemaValidator } from "@modelcontextprotocol/sdk/validation/types.js";

export interface McpSdk {
  Client?: typeof Client;
  createValidator?: () => jsonSchemaValidator;
  StreamableHTTPClientTransport?: typeof StreamableHTTPClientTransport;
  SSEClientTransport?: typeof SSEClientTransport;
}

const sdk: McpSdk = {};
let loading: Promise<McpSdk> | null = null;

async function loadClient(): Promise<void> {
  // A validator that interprets the schema: the page's content-security
  // policy forbids the code generation other validators use.
  const [client, provider] = await Promise.all([
    import("@modelcontextprotocol/sdk/client/index.js"),
    import("@modelcontextprotocol/sdk/validation/cfworker"),
  ]);
  sdk.createValidator = () => new provider.CfWorkerJsonSchemaValidator({ draft: "2020-12", shortcircuit: false });
  sdk.Client = client.Client;
}

async function loadAll(): Promise<McpSdk> {
  const parts: Array<Promise<void>> = [];
  if (!sdk.Client) parts.push(loadClient());
  if (!sdk.StreamableHTTPClientTransport) {
    parts.push(import("@modelcontextprotocol/sdk/client/streamableHttp.js").then((m) => void (sdk.StreamableHTTPClientTransport = m.StreamableHTTPClientTransport)));
  }
  if (!sdk.SSEClientTransport) {
    parts.push(import("@modelcontextprotocol/sdk/client/sse.js").then((m) => void (sdk.SSEClientTransport = m.SSEClientTransport)));
  }
  const results = await Promise.allSettled(parts);
  for (const result of results) {
    if (result.status === "rejected") console.warn("[MCP] Failed to load part of the MCP client library:", result.reason);
  }
  return sdk;
}

/** The loaded library; without a client the caller fails. */
export async function loadMcpSdk(): Promise<McpSdk> {
  if (sdk.Client && sdk.StreamableHTTPClientTransport && sdk.SSEClientTransport) return sdk;
  loading ??= loadAll().finally(() => {
    loading = null;
  });
  return loading;
}
