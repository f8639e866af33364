/**
 * Choosing a folder or file, or where to save: the system dialogs in the
 * desktop window; in serve mode, where there are none, the in-page path
 * field, whose answer is then opened in the host's file scope as a dialog's
 * answer is. The caller renders `field`.
 */

import type { ReactNode } from "react";
import { openFilesDialog, openFolderDialog } from "../composerHost";
import { usePathField, type PathCheck } from "../../components/ui/PathFieldDialog";
import { formatMessage, getStrings } from "../../i18n";
import { hasNativeWindow } from "../../platform";
import { allowChosenPath, saveFileDialog, type SaveDialogOptions } from "../../platform/dialog";
import { exists, stat } from "../../platform/fs";

export interface PathChooser {
  /** One folder, or null when nothing was chosen. */
  chooseFolder(title: string, defaultPath?: string): Promise<string | null>;
  /** Files to attach (in serve mode one per question); none when nothing was chosen. */
  chooseFiles(title: string): Promise<string[]>;
  /** The path to save to, or null when nothing was chosen. */
  chooseSavePath(title: string, options: SaveDialogOptions): Promise<string | null>;
  field: ReactNode;
}

/**
 * What is wrong with a typed folder: none there, or something other than a
 * folder. A folder dialog offers only folders that exist; the field says so
 * beside itself, before the path is taken anywhere (a workspace's access
 * request included).
 */
export const typedFolderProblem: PathCheck = async (path) => {
  const texts = getStrings().pathField;
  let present: boolean;
  try {
    present = await exists(path);
  } catch {
    // Outside the page's file scope the host refuses to look; the typed
    // folder is let in, as a dialog's answer would be, and looked at then.
    await allowChosenPath(path, true);
    present = await exists(path);
  }
  if (!present) return formatMessage(texts.noSuchFolder, { path });
  return (await stat(path)).isDirectory ? null : formatMessage(texts.notAFolder, { path });
};

export function usePathChooser(): PathChooser {
  const { ask, field } = usePathField();

  /** The typed path, opened in the host's file scope; null when the field was cancelled. */
  const typed = async (title: string, directory: boolean, defaultPath?: string): Promise<string | null> => {
    const path = await ask({
      title,
      ...(defaultPath === undefined || defaultPath === "" ? {} : { defaultPath }),
      ...(directory ? { check: typedFolderProblem } : {}),
    });
    if (path !== null) await allowChosenPath(path, directory);
    return path;
  };

  return {
    chooseFolder: (title, defaultPath) =>
      hasNativeWindow() ? openFolderDialog(title, defaultPath) : typed(title, true, defaultPath),
    chooseFiles: async (title) => {
      if (hasNativeWindow()) return openFilesDialog();
      const path = await typed(title, false);
      return path === null ? [] : [path];
    },
    chooseSavePath: (title, options) =>
      hasNativeWindow() ? saveFileDialog(options) : typed(title, false, options.defaultPath),
    field,
  };
}
