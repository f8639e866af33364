/**
 * The system's open and save dialogs, through the host's dialog plugin. The
 * host opens every path a dialog answers in its file scope (a folder with
 * everything below it, a file alone); `allowChosenPath` does the same for a
 * path the user typed where there is no dialog (serve mode).
 */

import { commands } from "./generated/hostCommands";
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

/** Opens a typed path in the host's file scope as the dialog would have: a folder recursively, a file alone. */
export async function allowChosenPath(path: string, directory: boolean): Promise<void> {
  await commands.allowFsPath({ path, recursive: directory });
}
