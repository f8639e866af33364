// Skill packages (".askill" zip archives) on the skills tab: importing one
// picked from disk, with a question before it replaces an installed skill,
// and exporting a skill folder as one.

import { useState, type ReactNode } from "react";
import { errorMessage } from "../../base/errors";
import { usePathChooser } from "../../chat/screens/usePathChooser";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { useI18n } from "../../i18n";
import { hasNativeWindow } from "../../platform";
import { openDialog, type DialogFilter, type OpenDialogOptions } from "../../platform/dialog";
import { readFile, writeFile } from "../../platform/fs";
import {
  ConflictError,
  exportSkillArchive,
  installSkillArchive,
  SKILL_PACKAGE_EXTENSION,
  SKILL_PACKAGE_FILTER_NAME,
  validateSkillArchive,
} from "../../skills/archive";
import { useDiscoveryStore } from "../../skills/discoveryStore";
import { isSinglePathSegment } from "../../skills/names";
import { userSkillsDir } from "../../skills/paths";
import { useToastStore } from "../../toasts/toastStore";

interface PendingConflict {
  bytes: Uint8Array;
  baseFolder: string;
  skillName: string;
}

export interface SkillPackages {
  importing: boolean;
  importPackage(): Promise<void>;
  exportSkill(skill: { name: string; skillDir: string }): Promise<void>;
  /** The conflict question and the serve-mode path field; the page renders it. */
  dialogs: ReactNode;
}

function firstPath(answer: unknown): string | null {
  if (typeof answer === "string") return answer === "" ? null : answer;
  if (Array.isArray(answer) && typeof answer[0] === "string" && answer[0] !== "") return answer[0];
  return null;
}

export function useSkillPackages(): SkillPackages {
  const { t, format } = useI18n();
  const tb = t.toolbox;
  const chooser = usePathChooser();
  const [importing, setImporting] = useState(false);
  const [conflict, setConflict] = useState<PendingConflict | null>(null);

  const toast = (type: "success" | "error", title: string, message: string) =>
    useToastStore.getState().addToast({ type, title, message });

  const succeeded = async (name: string) => {
    toast("success", tb.importSuccess, `"${name}"`);
    await useDiscoveryStore.getState().refresh();
  };

  const pickPackage = async (): Promise<string | null> => {
    if (!hasNativeWindow()) return (await chooser.chooseFiles(tb.importSkill))[0] ?? null;
    const filters: DialogFilter[] = [{ name: SKILL_PACKAGE_FILTER_NAME, extensions: [SKILL_PACKAGE_EXTENSION, "zip"] }];
    const options: OpenDialogOptions = { multiple: false, directory: false, filters };
    return firstPath(await openDialog(options));
  };

  const importPackage = async () => {
    if (importing) return;
    setImporting(true);
    try {
      const path = await pickPackage();
      if (path === null) return;
      const bytes = await readFile(path);
      const invalid = validateSkillArchive(bytes);
      if (invalid) {
        toast("error", tb.importFailed, invalid.message);
        return;
      }
      const baseFolder = await userSkillsDir();
      try {
        const result = await installSkillArchive(bytes, baseFolder, { overwrite: false });
        await succeeded(result.name);
      } catch (error) {
        if (!(error instanceof ConflictError)) throw error;
        setConflict({ bytes, baseFolder, skillName: error.skillName });
      }
    } catch (error) {
      console.error("Import skill failed:", error);
      toast("error", tb.importFailed, errorMessage(error));
    } finally {
      setImporting(false);
    }
  };

  const overwrite = async () => {
    const pending = conflict;
    setConflict(null);
    if (!pending) return;
    try {
      const result = await installSkillArchive(pending.bytes, pending.baseFolder, { overwrite: true });
      await succeeded(result.name);
    } catch (error) {
      toast("error", tb.importFailed, errorMessage(error));
    }
  };

  const exportSkill = async (skill: { name: string; skillDir: string }) => {
    try {
      const suggested = `${isSinglePathSegment(skill.name) ? skill.name : "skill"}.${SKILL_PACKAGE_EXTENSION}`;
      const path = await chooser.chooseSavePath(tb.exportSkill, {
        defaultPath: suggested,
        filters: [{ name: SKILL_PACKAGE_FILTER_NAME, extensions: [SKILL_PACKAGE_EXTENSION] }],
      });
      if (path === null) return;
      await writeFile(path, await exportSkillArchive(skill.skillDir));
      toast("success", tb.exportSuccess, `"${skill.name}"`);
    } catch (error) {
      console.error("Export skill failed:", error);
      toast("error", tb.exportFailed, errorMessage(error));
    }
  };

  const dialogs = (
    <>
      {chooser.field}
      <ConfirmDialog
        open={conflict !== null}
        title={tb.importConflictTitle}
        message={format(tb.importConflictMessage, { name: conflict?.skillName ?? "" })}
        confirmText={tb.importConflictOverwrite}
        cancelText={t.common.cancel}
        variant="danger"
        onCancel={() => setConflict(null)}
        onConfirm={() => void overwrite()}
      />
    </>
  );

  return { importing, importPackage, exportSkill, dialogs };
}
