/**
 * The notice that the sandbox kept a command from writing, with the offer to
 * grant the folder it tried to write.
 */

import { getStrings } from "../i18n";
import { useSettingsStore } from "../settings/settingsStore";
import { useToastStore, type ToastAction } from "../toasts/toastStore";
import { grantPathAccess, listWritableGrantedPaths, normalizeFsPath } from "./pathSafety";
import { errorMessage } from "../base/errors";

/**
 * The parent folder of a path: backslashes become "/", everything before the
 * last "/" (empty for a path right under the root); a text without a slash
 * comes back unchanged. A tilde stays as it is.
 */
export function parentDirOf(path: string): string {
  const parts = path.replace(/\\/g, "/").split("/");
  if (parts.length === 1) return path;
  return parts.slice(0, -1).join("/");
}

const COPY_OR_MOVE = /\b(?:cp|mv)\s+(?:-\S+\s+)*(?:"[^"]*"|'[^']*'|\S+)\s+["']?([^"'\s]+)/;
const SAVE_CALL = /\.save\s*\((["'])(.+?)\1\)/;
const WRITE_FILE_CALL = /writeFile(?:Sync)?\((["'])(.+?)\1/;
const REDIRECTION = /(?:\btee\s+|>\s*)["']?([/~][^"'\s]*)/;

/** The folder a command that the sandbox stopped was trying to write, or null. */
export function guessBlockedWriteDir(command: string): string | null {
  const copy = COPY_OR_MOVE.exec(command);
  const target = copy
    ? copy[1]
    : (SAVE_CALL.exec(command)?.[2] ?? WRITE_FILE_CALL.exec(command)?.[2] ?? REDIRECTION.exec(command)?.[1]);
  if (target === undefined) return null;
  const folder = parentDirOf(target);
  return folder === "" ? null : folder;
}

/**
 * Grants the folder read and write access. Resolves with null when the grant
 * holds afterwards, else with what went wrong ("" when nothing was said).
 */
async function grantWriteFolder(folder: string): Promise<string | null> {
  try {
    await grantPathAccess(folder, ["read", "write"]);
  } catch (error) {
    return errorMessage(error);
  }
  return listWritableGrantedPaths().includes(normalizeFsPath(folder)) ? null : "";
}

/** Tells the user that the sandbox kept `command` from writing and offers the way out. */
export function showSandboxBlockedToast(command: string): void {
  const t = getStrings().sandbox;
  const { addToast } = useToastStore.getState();
  const goToSettings: ToastAction = {
    label: t.goToSettings,
    onClick: () => useSettingsStore.getState().openSystemSettings("sandbox"),
  };
  const folder = guessBlockedWriteDir(command);
  if (folder === null) {
    addToast({ type: "warning", title: t.writeBlocked, message: t.writeBlockedGeneric, actions: [goToSettings] });
    return;
  }
  const authorize: ToastAction = {
    label: t.authorizePath,
    onClick: () => {
      void grantWriteFolder(folder).then((failure) => {
        const texts = getStrings().sandbox;
        if (failure === null) {
          useToastStore.getState().addToast({ type: "success", title: texts.pathAuthorized, message: texts.retryHint });
        } else {
          useToastStore
            .getState()
            .addToast({ type: "error", title: texts.authorizeFailed, message: failure ? `${folder}: ${failure}` : folder });
        }
      });
    },
  };
  addToast({
    type: "warning",
    title: t.writeBlocked,
    message: `${t.writeBlockedDir}: ${folder}`,
    actions: [authorize, goToSettings],
  });
}
