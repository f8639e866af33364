/**
 * Text to and from the system clipboard: through the host's clipboard plugin
 * in the desktop window, through the browser's clipboard in serve mode (the
 * host has no clipboard of its own there).
 */

import { hasNativeWindow } from "./platform";
import { plugins } from "./generated/hostCommands";

function browserClipboard(): Clipboard {
  if (typeof navigator === "undefined" || !navigator.clipboard) throw new Error("clipboard not available");
  return navigator.clipboard;
}

/** Rejects when the clipboard refuses the write. */
export async function writeClipboardText(text: string): Promise<void> {
  if (hasNativeWindow()) await plugins.clipboardManager.writeText({ text });
  else await browserClipboard().writeText(text);
}

/** The clipboard's text; rejects when it holds none or refuses the read. */
export async function readClipboardText(): Promise<string> {
  if (hasNativeWindow()) return plugins.clipboardManager.readText();
  return browserClipboard().readText();
}

/** How the host's clipboard plugin says that the clipboard holds no text. */
const HOLDS_NO_TEXT = "the clipboard holds no text";

/** The clipboard's text, "" when it holds none; rejects when the clipboard refuses the read. */
export async function readClipboardTextOrEmpty(): Promise<string> {
  try {
    return await readClipboardText();
  } catch (error) {
    if ((error instanceof Error ? error.message : String(error)) === HOLDS_NO_TEXT) return "";
    throw error;
  }
}
