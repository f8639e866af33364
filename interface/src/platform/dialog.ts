/** The system's save dialog, through the host's dialog plugin. */

import { invoke } from "./bridge";

export interface DialogFilter {
  name: string;
  /** Without the dot. */
  extensions: string[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The path the user chose to save to, or null when the dialog was closed. */
export async function saveFileDialog(options: SaveDialogOptions): Promise<string | null> {
  const path = await invoke<string | null>("plugin:dialog|save", { options });
  return typeof path === "string" && path !== "" ? path : null;
}
