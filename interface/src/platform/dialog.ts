/** The system's open and save dialogs, through the host's dialog plugin. */

import { owed, type OpenDialogOptions, type SaveDialogOptions } from "./owedCommands";

export type { DialogFilter, OpenDialogOptions, SaveDialogOptions } from "./owedCommands";

/** The host's answer to the open dialog: a path, a list of paths, or nothing when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<unknown> {
  return owed.dialogOpen({ options });
}

/** The path the user chose to save to, or null when the dialog was closed. */
export async function saveFileDialog(options: SaveDialogOptions): Promise<string | null> {
  const path = await owed.dialogSave({ options });
  return typeof path === "string" && path !== "" ? path : null;
}
