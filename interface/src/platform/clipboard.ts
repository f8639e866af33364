/** Text to the system clipboard. */

/** Rejects when the web view refuses the write. */
export async function writeClipboardText(text: string): Promise<void> {
  if (typeof navigator === "undefined" || !navigator.clipboard) throw new Error("clipboard not available");
  await navigator.clipboard.writeText(text);
}
