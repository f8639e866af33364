/** Addresses and files handed to other applications through the host's opener. */

import { plugins } from "./generated/hostCommands";

/** Opens the address in the system's handler, or in the named application. */
export async function openUrl(url: string, openWith?: string): Promise<void> {
  await plugins.opener.openUrl({ url, with: openWith });
}

/** Opens the file with its default application, or with the named one. */
export async function openPath(path: string, openWith?: string): Promise<void> {
  await plugins.opener.openPath({ path, with: openWith });
}

/** Shows the item(s) selected in the file manager. */
export async function revealItemInDir(paths: string | string[]): Promise<void> {
  await plugins.opener.revealItemInDir({ paths: Array.isArray(paths) ? paths : [paths] });
}

/** For modules that load the opener lazily. */
export const openerApi = { openPath, openUrl, revealItemInDir };
