// MCP connectors: the connection manager, the server store, the catalogue and the installation tool.

export type {
  McpCatalogEntry,
  McpConfigOrigin,
  McpServerConfig,
  McpServerEntry,
  McpServerLogEntry,
  McpServerStatus,
  McpToolDefinition,
  McpToolDetail,
  McpToolResult,
} from "./types";
export { MCP_CATALOG, findCatalogEntry } from "./catalog";
export { expandMcpConfig, envValueCache } from "./expand";
export { NativeStdioTransport } from "./stdioTransport";
export {
  BROWSER_BRIDGE_SERVER_NAME,
  McpConnectCancelledError,
  McpManager,
  RECONNECT_DELAYS_MS,
  SERVER_LOG_LIMIT,
  convertToolResult,
  mcpManager,
  type McpConnection,
  type TestConnectionResult,
} from "./manager";
export {
  MCP_STORE_NAME,
  MCP_STORE_VERSION,
  PRESEEDED_MCP_SERVERS,
  connectEnabledMcpServers,
  disconnectAllMcpServers,
  loadMcpSecrets,
  mcpSecretKey,
  useMcpStore,
  type McpStoreState,
} from "./store";
export {
  describeInstall,
  ensureMcpServer,
  findResourceFolder,
  installMcpServer,
  resolveBrowserBridgeCommand,
  searchMcpCatalog,
  type EnsureResult,
  type InstallResult,
} from "./install";
export { InvalidMcpServerNameError, isValidMcpServerName, mcpServerNameError, parseStringMap } from "./names";
export { MANAGE_MCP_SERVER_TOOL_NAME, manageMcpServerTool } from "./manageTool";
