// Turning what the user types or pastes into server configurations, and a
// stored configuration back into the fields of the edit dialog.

import { isValidMcpServerName, parseStringMap, type McpServerConfig } from "../mcp";
import { splitShellArgs } from "../skills/shellArgs";

export type Transport = "stdio" | "http";

export interface ServerForm {
  name: string;
  transport: Transport;
  command: string;
  argsText: string;
  envText: string;
  url: string;
  headersText: string;
}

export const EMPTY_FORM: ServerForm = {
  name: "",
  transport: "stdio",
  command: "",
  argsText: "",
  envText: "",
  url: "",
  headersText: "",
};

/** A server is spoken to over HTTP when it says so or has an address. */
export function isHttpServer(config: McpServerConfig): boolean {
  return config.transport === "http" || (config.transport === undefined && Boolean(config.url));
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export type FormResult =
  | { kind: "incomplete" }
  | { kind: "invalid"; field: "name" | "env" | "headers" }
  | { kind: "ok"; config: McpServerConfig };

/**
 * The configuration the form describes. When editing, a blank env (or
 * headers) field clears the stored values, so an explicit empty map is given.
 */
export function configFromForm(form: ServerForm, editing: boolean): FormResult {
  const name = form.name.trim();
  if (!name) return { kind: "incomplete" };
  if (!editing && !isValidMcpServerName(name)) return { kind: "invalid", field: "name" };
  const config: McpServerConfig = { name, transport: form.transport, enabled: true };
  if (form.transport === "stdio") {
    const command = form.command.trim();
    if (!command) return { kind: "incomplete" };
    config.command = command;
    const argsText = form.argsText.trim();
    config.args = argsText ? splitShellArgs(argsText) : [];
    const env = parseStringMap(form.envText);
    if ("error" in env) return { kind: "invalid", field: "env" };
    if (editing || Object.keys(env.value).length > 0) config.env = env.value;
  } else {
    const url = form.url.trim();
    if (!url) return { kind: "incomplete" };
    config.url = url;
    const headers = parseStringMap(form.headersText);
    if ("error" in headers) return { kind: "invalid", field: "headers" };
    if (editing || Object.keys(headers.value).length > 0) config.headers = headers.value;
  }
  return { kind: "ok", config };
}

export type PasteResult =
  | { kind: "invalid" }
  | { kind: "empty" }
  | { kind: "ok"; configs: McpServerConfig[] };

/**
 * The servers of a pasted configuration: its "mcpServers" member when there
 * is one, else the object itself, one server per key.
 */
export function configsFromJson(text: string): PasteResult {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { kind: "invalid" };
  }
  if (!isPlainObject(parsed)) return { kind: "invalid" };
  const servers = "mcpServers" in parsed ? parsed.mcpServers : parsed;
  if (!isPlainObject(servers)) return { kind: "invalid" };
  const entries = Object.entries(servers);
  if (entries.length === 0) return { kind: "empty" };
  const configs: McpServerConfig[] = [];
  for (const [name, definition] of entries) {
    const config = isPlainObject(definition) ? configFromDefinition(name, definition) : null;
    if (!config) return { kind: "invalid" };
    configs.push(config);
  }
  return { kind: "ok", configs };
}

const isTextMap = (value: unknown): value is Record<string, string> =>
  isPlainObject(value) && Object.values(value).every((item) => typeof item === "string");

/** One pasted server, or null when a field it has is of the wrong kind. */
function configFromDefinition(name: string, definition: Record<string, unknown>): McpServerConfig | null {
  const { url, headers, command, args, env } = definition;
  if (url !== undefined && typeof url !== "string") return null;
  if (command !== undefined && typeof command !== "string") return null;
  if (args !== undefined && !(Array.isArray(args) && args.every((arg) => typeof arg === "string"))) return null;
  if ((env !== undefined && !isTextMap(env)) || (headers !== undefined && !isTextMap(headers))) return null;
  if (typeof url === "string") {
    return { name, enabled: true, origin: "import", transport: "http", url, ...(headers !== undefined && { headers }) };
  }
  return {
    name,
    enabled: true,
    origin: "import",
    transport: "stdio",
    command: command ?? "npx",
    args: args ?? [],
    ...(env !== undefined && { env }),
  };
}

function nonEmpty(map: Record<string, string> | undefined): map is Record<string, string> {
  return map !== undefined && Object.keys(map).length > 0;
}

/** The dialog's fields for editing a stored server, and its configuration as JSON text. */
export function editFieldsOf(config: McpServerConfig): { form: ServerForm; json: string } {
  const http = isHttpServer(config);
  const form: ServerForm = {
    name: config.name,
    transport: http ? "http" : "stdio",
    command: config.command ?? "",
    argsText: (config.args ?? []).join(" "),
    envText: nonEmpty(config.env) ? JSON.stringify(config.env, null, 2) : "",
    url: config.url ?? "",
    headersText: nonEmpty(config.headers) ? JSON.stringify(config.headers, null, 2) : "",
  };
  const definition = http
    ? { url: config.url, ...(nonEmpty(config.headers) && { headers: config.headers }) }
    : {
        command: config.command,
        ...((config.args ?? []).length > 0 && { args: config.args }),
        ...(nonEmpty(config.env) && { env: config.env }),
      };
  return { form, json: JSON.stringify({ [config.name]: definition }, null, 2) };
}
