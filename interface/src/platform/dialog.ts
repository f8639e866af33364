/**
 * The system's open and save dialogs, through the host's dialog plugin. The
 * host opens every path a dialog answers in its file scope (a folder with
 * everything below it, a file alone); `allowChosenPath` does the same for a
 * path the user typed where there is no dialog (serve mode).
 */

import { commands, plugins } from "./generated/hostCommands";

/** What the system's open dialog is asked for. */
export interface OpenDialogOptions {
  multiple: boolean;
  directory: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface DialogFilter {
  name: string;
  /** Without the dot. */
  extensions: string[];
}

/** What the system's save dialog is asked for. */
export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The host's answer to the open dialog: a path, a list of paths, or nothing when cancelled. */
export function openDialog(options: OpenDialogOptions): Promise<unknown> {
  return plugins.dialog.open({ options });
}

/** The path the user chose to save to, or null when the dialog was closed. */
export async function saveFileDialog(options: SaveDialogOptions): Promise<string | null> {
  const path = await plugins.dialog.save({ options });
  return typeof path === "string" && path !== "" ? path : null;
}

/** Opens a typed path in the host's file scope as the dialog would have: a folder recursively, a file alone. */
export async function allowChosenPath(path: string, directory: boolean): Promise<void> {
  await commands.allowFsPath({ path, recursive: directory });
}
