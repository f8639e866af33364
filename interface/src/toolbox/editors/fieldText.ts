// How the editors turn definition values into field text and back.

/** A list value of a definition as comma-separated field text. */
export function listText(value: unknown): string {
  if (Array.isArray(value)) return value.filter((v) => typeof v === "string" || typeof v === "number").join(", ");
  return typeof value === "string" ? value : "";
}

/** The comma-separated text as a list: pieces trimmed, empty ones dropped; undefined when nothing remains. */
export function listFromText(text: string): string[] | undefined {
  const pieces = text
    .split(",")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
  return pieces.length > 0 ? pieces : undefined;
}

/** A stored max-turns value as field text: only a whole number of at least 1 shows. */
export function turnsText(value: unknown): string {
  const n = typeof value === "number" ? value : typeof value === "string" && /^\s*\d+\s*$/.test(value) ? Number(value) : NaN;
  return Number.isInteger(n) && n >= 1 ? String(n) : "";
}

/** The next text of a max-turns field: emptying is allowed, otherwise only a whole number of at least 1 is taken. */
export function nextTurnsText(previous: string, typed: string): string {
  const text = typed.trim();
  if (text === "") return "";
  return /^\d+$/.test(text) && Number(text) >= 1 ? text : previous;
}

/** The field text as a number, or undefined when it is empty. */
export function turnsFromText(text: string): number | undefined {
  return text === "" ? undefined : Number(text);
}

/** A text value of a definition as field text. */
export function plainText(value: unknown): string {
  return typeof value === "string" ? value : typeof value === "number" ? String(value) : "";
}
