// Environment placeholders in a server's configuration: "${NAME}" and
// "${NAME:-default}" in the command, the arguments, the env values and the
// address, filled from the host's environment just before connecting.
//
// Which variables may be filled: in a configuration the user typed by hand
// (no `origin`), every variable of its command, arguments and env values.
// An address (`url`), and every field of a configuration that came from
// elsewhere (catalogue, pasted JSON, template), is filled only from the
// variables the configuration names itself: its own `env` keys and its
// `allowedEnvVars`. Other placeholders stay exactly as written.

import { commands } from "../platform/generated/hostCommands";
import type { McpServerConfig } from "./types";

/** Values read through get_env_vars, for the life of the page, shared by every server. */
export const envValueCache = new Map<string, string>();

/** Forgets every cached value (tests). */
export function resetEnvValueCache(): void {
  envValueCache.clear();
}

const COLLECT = /\$\{([^:}]+)(?::-[^}]*)?\}/g;
const REPLACE = /\$\{([^}]+)\}/g;

type Field = "command" | "url" | "args" | "env";

function placeholderName(text: string): string {
  const cut = text.indexOf(":-");
  return cut >= 0 ? text.slice(0, cut) : text;
}

/** Whether placeholders of this field may read this variable. */
function mayRead(config: McpServerConfig, field: Field): (name: string) => boolean {
  if (field !== "url" && (config.origin === undefined || config.origin === "user")) return () => true;
  const own = new Set([...Object.keys(config.env ?? {}), ...(config.allowedEnvVars ?? [])]);
  return (name) => own.has(name);
}

function fieldTexts(config: McpServerConfig): Array<[Field, string]> {
  const texts: Array<[Field, string]> = [];
  if (typeof config.command === "string") texts.push(["command", config.command]);
  if (typeof config.url === "string") texts.push(["url", config.url]);
  for (const arg of config.args ?? []) if (typeof arg === "string") texts.push(["args", arg]);
  for (const value of Object.values(config.env ?? {})) if (typeof value === "string") texts.push(["env", value]);
  return texts;
}

/** The configuration with its placeholders filled; the same object when no referenced variable has a value. */
export async function expandMcpConfig(config: McpServerConfig): Promise<McpServerConfig> {
  const names: string[] = [];
  for (const [field, text] of fieldTexts(config)) {
    const allowed = mayRead(config, field);
    for (const match of text.matchAll(COLLECT)) {
      const name = match[1]!;
      if (allowed(name) && !names.includes(name)) names.push(name);
    }
  }
  if (names.length === 0) return config;

  const missing = names.filter((name) => !envValueCache.has(name));
  if (missing.length > 0) {
    try {
      const found: unknown = await commands.getEnvVars({ names: missing });
      if (typeof found === "object" && found !== null) {
        for (const [name, value] of Object.entries(found)) {
          if (typeof value === "string") envValueCache.set(name, value);
        }
      }
    } catch (error) {
      console.warn("[EnvExpansion] Failed to load env vars:", error);
    }
  }

  const known = names.filter((name) => envValueCache.has(name));
  if (known.length === 0) return config;
  const knownSet = new Set(known);

  const fill = (field: Field) => {
    const allowed = mayRead(config, field);
    return (text: string): string =>
      text.replace(REPLACE, (whole, inner: string) => {
        const name = placeholderName(inner);
        if (!allowed(name)) return whole;
        const value = knownSet.has(name) ? envValueCache.get(name) : undefined;
        const cut = inner.indexOf(":-");
        if (cut >= 0) return value !== undefined && value !== "" ? value : inner.slice(cut + 2);
        return value ?? "";
      });
  };

  const copy: McpServerConfig = { ...config };
  if (typeof config.command === "string") copy.command = fill("command")(config.command);
  if (typeof config.url === "string") copy.url = fill("url")(config.url);
  if (Array.isArray(config.args)) copy.args = config.args.map((arg) => (typeof arg === "string" ? fill("args")(arg) : arg));
  if (config.env) {
    const fillEnv = fill("env");
    copy.env = Object.fromEntries(Object.entries(config.env).map(([key, value]) => [key, typeof value === "string" ? fillEnv(value) : value]));
  }
  return copy;
}
