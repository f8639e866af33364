/**
 * Choosing a folder or file, or where to save: the system dialogs in the
 * desktop window; in serve mode, where there are none, the in-page path
 * field, whose answer is then opened in the host's file scope as a dialog's
 * answer is. The caller renders `field`.
 */

import type { ReactNode } from "react";
import { openFilesDialog, openFolderDialog } from "../composerHost";
import { usePathField } from "../../components/ui/PathFieldDialog";
import { hasNativeWindow } from "../../platform";
import { allowChosenPath, saveFileDialog, type SaveDialogOptions } from "../../platform/dialog";

export interface PathChooser {
  /** One folder, or null when nothing was chosen. */
  chooseFolder(title: string, defaultPath?: string): Promise<string | null>;
  /** Files to attach (in serve mode one per question); none when nothing was chosen. */
  chooseFiles(title: string): Promise<string[]>;
  /** The path to save to, or null when nothing was chosen. */
  chooseSavePath(title: string, options: SaveDialogOptions): Promise<string | null>;
  field: ReactNode;
}

export function usePathChooser(): PathChooser {
  const { ask, field } = usePathField();

  /** The typed path, opened in the host's file scope; null when the field was cancelled. */
  const typed = async (title: string, directory: boolean, defaultPath?: string): Promise<string | null> => {
    const path = await ask(defaultPath === undefined || defaultPath === "" ? { title } : { title, defaultPath });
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
