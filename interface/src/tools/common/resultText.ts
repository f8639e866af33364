// Reading tool results: whether a text reports a failure, and the text of a
// result that may be blocks.

import type { ImageBlock, TextBlock } from "../../chat/store/types";

/** What a tool may answer besides text: text and image blocks. */
export type ToolContentBlock = TextBlock | ImageBlock;

/** A text (one starting with "Error:" marks a failure), or blocks when the tool returns pictures. */
export type ToolResult = string | ToolContentBlock[];

/**
 * The system-wide convention: a result text that starts (after leading white
 * space) with "Error:" or with the word "Error" and a blank is a failure.
 */
export function isErrorResult(text: string): boolean {
  const t = text.trimStart();
  return t.startsWith("Error:") || t.startsWith("Error ");
}

/** A text as it is; for blocks, the texts of the text blocks joined by "\n", or "[image]" without any. */
export function toolResultText(result: ToolResult): string {
  if (typeof result === "string") return result;
  const texts = result.filter((b) => b.type === "text").map((b) => (b as { text: string }).text);
  return texts.length > 0 ? texts.join("\n") : "[image]";
}
