// The activity log's facts from a conversation's tool calls: how often each
// tool ran, which connectors (MCP servers) were used and which files were
// touched, with the text of a file's latest successful read.

import type { ToolCallLike } from "../chat/toolSteps";

export type AccessOperation = "read" | "write" | "edit" | "create" | "execute";

export interface AccessedFile {
  path: string;
  operation: AccessOperation;
  /** The text of the latest read that did not fail. */
  content?: string;
}

export interface Activity {
  callCount: number;
  toolCounts: Array<{ name: string; count: number }>;
  servers: string[];
  files: AccessedFile[];
}

const OPERATION: Readonly<Record<string, AccessOperation>> = {
  write_file: "write",
  write: "write",
  edit_file: "edit",
  create_file: "create",
  create: "create",
  run_command: "execute",
  bash: "execute",
  execute: "execute",
  shell: "execute",
};

const READS = new Set(["read_file", "read", "get_file_contents"]);

function pathOf(input: unknown): string | undefined {
  if (input === null || typeof input !== "object") return undefined;
  const record = input as Record<string, unknown>;
  for (const key of ["path", "file_path", "filePath"]) {
    const value = record[key];
    if (typeof value === "string" && value !== "") return value;
  }
  return undefined;
}

export function activityOf(calls: readonly ToolCallLike[]): Activity {
  const counts = new Map<string, number>();
  const servers: string[] = [];
  const files = new Map<string, AccessedFile>();
  for (const call of calls) {
    if (typeof call.name !== "string") continue;
    counts.set(call.name, (counts.get(call.name) ?? 0) + 1);
    const cut = call.name.indexOf("__");
    const server = cut > 0 ? call.name.slice(0, cut) : "";
    if (server !== "" && !servers.includes(server)) servers.push(server);
    const path = pathOf(call.input);
    if (path === undefined) continue;
    let file = files.get(path);
    if (!file) {
      file = { path, operation: OPERATION[call.name] ?? "read" };
      files.set(path, file);
    }
    if (READS.has(call.name) && typeof call.result === "string" && !call.result.toLowerCase().startsWith("error:")) {
      file.content = call.result;
    }
  }
  return {
    callCount: calls.length,
    toolCounts: [...counts].map(([name, count]) => ({ name, count })),
    servers,
    files: [...files.values()],
  };
}

const SHORT_NAMES: Readonly<Record<string, string>> = {
  "Get System Info": "System Info",
  "List Directory": "List Dir",
  "Read File": "Read",
  "Write File": "Write",
  "Run Command": "Run",
};

/** "read_file" -> "Read", "web_search" -> "Web Search". */
export function toolDisplayName(name: string): string {
  const words = name
    .replace(/_/g, " ")
    .split(" ")
    .map((w) => (w === "" ? w : w[0]!.toUpperCase() + w.slice(1)))
    .join(" ");
  return SHORT_NAMES[words] ?? words;
}

export const CONTENT_PREVIEW_CHARS = 2000;

/** The first characters of a file's text and a note of how many are left out. */
export function clippedContent(content: string): string {
  if (content.length <= CONTENT_PREVIEW_CHARS) return content;
  return `${content.slice(0, CONTENT_PREVIEW_CHARS)}\n\n... (${content.length - CONTENT_PREVIEW_CHARS} more characters)`;
}
