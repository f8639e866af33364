// Server names and the key-value maps of the edit form.

/**
 * A server's name is the first part of its tools' names ("{server}__{tool}"),
 * split again at the first "__": a name may hold letters, digits, "_" and
 * "-", never two underscores in a row, and does not begin or end with "_"
 * (else "a_" and tool "c" would give "a___c", split as server "a").
 */
export function isValidMcpServerName(name: string): boolean {
  return /^[A-Za-z0-9_-]+$/.test(name) && !name.includes("__") && !name.startsWith("_") && !name.endsWith("_");
}

/** The refusal of an invalid name, or null. */
export function mcpServerNameError(name: unknown): string | null {
  if (typeof name === "string" && isValidMcpServerName(name)) return null;
  const shown = typeof name === "string" ? name : String(name);
  return `MCP 服务名称无效："${shown}"。名称只能包含字母、数字、"_" 和 "-"，不能以 "_" 开头或结尾，且不能包含连续的 "__"。`;
}

/** Thrown by the store when a name is refused; `message` is for the user. */
export class InvalidMcpServerNameError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "InvalidMcpServerNameError";
  }
}

/**
 * Reads the JSON object of an env or headers field: blank text is the empty
 * map; anything else must be an object whose values are texts.
 */
export function parseStringMap(text: string): { value: Record<string, string> } | { error: string } {
  if (text.trim() === "") return { value: {} };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (error) {
    return { error: `JSON 格式错误: ${error instanceof Error ? error.message : String(error)}` };
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
    return { error: "必须是 JSON 对象，例如 {\"KEY\": \"value\"}" };
  }
  const value: Record<string, string> = {};
  for (const [key, item] of Object.entries(parsed)) {
    if (typeof item !== "string") return { error: `"${key}" 的值必须是字符串` };
    value[key] = item;
  }
  return { value };
}
