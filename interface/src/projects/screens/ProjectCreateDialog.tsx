import { useEffect, useRef, useState } from "react";
import { ArrowLeft, FolderOpen, FolderPlus } from "lucide-react";
import { usePathChooser } from "../../chat/screens/usePathChooser";
import { inputBoxClass } from "../../components/ui/TextInput";
import { Dialog } from "../../components/ui/Dialog";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { joinPath, lastPathSegment } from "../../platform/paths";
import { openFolderAsProject } from "../newTask";
import {
  createProjectFolder,
  defaultProjectsFolder,
  errorText,
  hasInstructions,
  instructionsPath,
  projectNameProblem,
  readInstructionsPreview,
  writeInstructions,
  type InstructionsPreview,
} from "../projectFiles";
import { useProjectsStore } from "../projectsStore";
import { InstructionsPreviewBox } from "./InstructionsPreview";

const log = createLogger("projects");

export interface ProjectCreateDialogProps {
  open: boolean;
  onClose: () => void;
  /** Opens on this mode instead of the chooser. */
  presetMode?: "scratch" | "existing";
  presetFolder?: string;
  presetName?: string;
}

type Mode = "scratch" | "existing";

/** A from-scratch folder that already holds instructions: the user keeps them or replaces them. */
interface InstructionsClash {
  folder: string;
  preview: InstructionsPreview;
}

const buttonClass = "rounded-lg px-4 py-2 text-sm transition-colors disabled:cursor-not-allowed disabled:opacity-50";
const primaryClass = `${buttonClass} bg-(--tarnix-clay) font-medium text-white hover:bg-(--tarnix-clay-hover)`;
const secondaryClass = `${buttonClass} text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-muted)`;

/**
 * Makes a project: from scratch (a new folder under the projects folder, with
 * optional instructions) or from a folder the user already works in.
 */
export function ProjectCreateDialog({ open, onClose, presetMode, presetFolder, presetName }: ProjectCreateDialogProps) {
  const { t, format } = useI18n();
  const texts = t.project;
  const chooser = usePathChooser();
  const [mode, setMode] = useState<Mode | null>(null);
  const [name, setName] = useState("");
  const [folder, setFolder] = useState<string | null>(null);
  const [instructions, setInstructions] = useState("");
  const [projectsFolder, setProjectsFolder] = useState<string | null>(null);
  /** The chosen folder's instructions; null while they are being read. */
  const [preview, setPreview] = useState<InstructionsPreview | null>(null);
  const [clash, setClash] = useState<InstructionsClash | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [picking, setPicking] = useState(false);
  const reading = useRef(0);
  const owner = useProjectsStore((s) =>
    mode === "existing" && folder !== null ? Object.values(s.projects).find((p) => p.workspacePath === folder) : undefined,
  );

  const readPreview = (path: string) => {
    const attempt = ++reading.current;
    setPreview(null);
    readInstructionsPreview(path).then((found) => {
      if (attempt === reading.current) setPreview(found);
    });
  };

  useEffect(() => {
    if (!open) return;
    setMode(presetMode ?? null);
    setName(presetName ?? "");
    setFolder(presetFolder ?? null);
    setInstructions("");
    setClash(null);
    setFailure(null);
    setBusy(false);
    reading.current++;
    if (presetFolder) readPreview(presetFolder);
    else setPreview(null);
    defaultProjectsFolder().then(setProjectsFolder, (error: unknown) => log.warn("the projects folder is unknown:", error));
  }, [open, presetMode, presetFolder, presetName]);

  if (!open) return null;

  const trimmed = name.trim();
  const nameProblem = mode === "scratch" ? projectNameProblem(trimmed) : null;
  const target = mode === "scratch" && projectsFolder !== null && trimmed !== "" && !nameProblem ? joinPath(projectsFolder, trimmed) : null;
  const detected = mode === "existing" && preview !== null && preview.kind !== "none";
  const canCreate =
    !busy &&
    (mode === "scratch"
      ? target !== null
      : mode === "existing" && trimmed !== "" && folder !== null && !owner && preview !== null);

  const pickFolder = async () => {
    setPicking(true);
    try {
      const chosen = await chooser.chooseFolder(texts.selectFolder, folder ?? undefined);
      if (chosen === null) return;
      setFolder(chosen);
      setName((current) => (current.trim() === "" ? lastPathSegment(chosen) : current));
      readPreview(chosen);
    } catch (error) {
      log.error("Failed to open folder dialog:", error);
      setFailure(errorText(error));
    } finally {
      setPicking(false);
    }
  };

  const chooseMode = (chosen: Mode) => {
    setMode(chosen);
    setFailure(null);
    if (chosen === "existing") void pickFolder();
  };

  const finish = (workspacePath: string) => {
    openFolderAsProject({ name: trimmed, workspacePath });
    onClose();
  };

  /** From scratch: the folder, then the instructions unless the user keeps the ones there. */
  const createFromScratch = async (decision?: "keep" | "replace") => {
    if (target === null) return;
    const text = instructions.trim();
    setBusy(true);
    setFailure(null);
    try {
      if (text !== "" && decision === undefined && (await hasInstructions(target))) {
        setClash({ folder: target, preview: await readInstructionsPreview(target) });
        return;
      }
      await createProjectFolder(target);
      if (text !== "" && decision !== "keep") await writeInstructions(target, text);
    } catch (error) {
      log.error("Failed to create project folder:", error);
      setFailure(errorText(error));
      return;
    } finally {
      setBusy(false);
    }
    finish(target);
  };

  const create = () => {
    if (!canCreate) return;
    if (mode === "scratch") void createFromScratch();
    else if (folder !== null) finish(folder);
  };

  const chooser_ = (
    <div className="mt-5 grid gap-3">
      {(
        [
          { value: "scratch", icon: FolderPlus, title: texts.modeFromScratch, desc: texts.modeFromScratchDesc },
          { value: "existing", icon: FolderOpen, title: texts.modeExistingFolder, desc: texts.modeExistingFolderDesc },
        ] as const
      ).map(({ value, icon: Icon, title, desc }) => (
        <button
          key={value}
          type="button"
          data-mode={value}
          onClick={() => chooseMode(value)}
          className="flex items-start gap-3 rounded-xl border border-(--tarnix-border) p-3 text-left hover:bg-(--tarnix-bg-hover)"
        >
          <Icon className="mt-0.5 size-5 shrink-0 text-(--tarnix-text-secondary)" />
          <span>
            <span className="block text-sm font-medium text-(--tarnix-text-primary)">{title}</span>
            <span className="block text-xs text-(--tarnix-text-tertiary)">{desc}</span>
          </span>
        </button>
      ))}
    </div>
  );

  const nameField = (
    <label className="mt-4 block">
      <span className="mb-1 block text-xs font-medium text-(--tarnix-text-secondary)">{texts.nameLabel}</span>
      <input
        type="text"
        autoFocus
        value={name}
        placeholder={texts.namePlaceholder}
        aria-invalid={nameProblem !== null}
        aria-describedby={nameProblem ? "project-name-problem" : undefined}
        onChange={(event) => {
          setName(event.target.value);
          setFailure(null);
        }}
        onKeyDown={(event) => {
          if (event.key === "Enter") create();
        }}
        className={inputBoxClass}
      />
      {nameProblem && (
        <span id="project-name-problem" role="alert" data-slot="project-name-error" className="mt-1 block text-xs text-red-600">
          {texts[nameProblem]}
        </span>
      )}
    </label>
  );

  const scratchForm = (
    <>
      {nameField}
      <label className="mt-4 block">
        <span className="mb-1 block text-xs font-medium text-(--tarnix-text-secondary)">{texts.instructionsLabel}</span>
        <textarea
          value={instructions}
          rows={5}
          placeholder={texts.descPlaceholder}
          onChange={(event) => setInstructions(event.target.value)}
          className={`${inputBoxClass} resize-y`}
        />
      </label>
      {target !== null && (
        <p data-slot="project-target-folder" className="mt-2 mb-0 truncate font-mono text-[11px] text-(--tarnix-text-tertiary)">
          {texts.targetFolder} {target}
        </p>
      )}
    </>
  );

  const existingForm = (
    <>
      <button
        type="button"
        data-slot="project-folder-button"
        onClick={() => void pickFolder()}
        className="mt-4 flex w-full items-center gap-2 rounded-lg border border-(--tarnix-border) px-3 py-2 text-left text-sm hover:bg-(--tarnix-bg-hover)"
      >
        <FolderOpen className="size-4 shrink-0 text-(--tarnix-text-secondary)" />
        <span className="min-w-0 flex-1 truncate font-mono text-[12px]">{folder ?? texts.selectFolder}</span>
      </button>
      {folder !== null && owner && (
        <p role="alert" data-slot="project-folder-conflict" className="mt-2 mb-0 text-xs text-red-600">
          {"✗ "}
          {format(texts.folderConflict, { name: owner.name })}
        </p>
      )}
      {folder !== null && detected && !owner && (
        <div className="mt-2">
          <p data-slot="project-detected-config" className="m-0 text-xs text-green-700">
            {"✓ "}
            {texts.detectedConfig}
          </p>
          <p className="mt-1 mb-0 text-xs text-(--tarnix-text-secondary)">{texts.existingRulesNotice}</p>
          <p className="mt-0.5 mb-0 truncate font-mono text-[11px] text-(--tarnix-text-tertiary)">{instructionsPath(folder)}</p>
          <InstructionsPreviewBox preview={preview} />
        </div>
      )}
      {folder !== null && nameField}
    </>
  );

  const clashPanel = clash && (
    <div data-slot="project-instructions-clash" className="mt-4">
      <p className="m-0 text-sm font-medium text-(--tarnix-text-primary)">{texts.existingInstructionsTitle}</p>
      <p className="mt-1 mb-0 truncate font-mono text-[11px] text-(--tarnix-text-tertiary)">{instructionsPath(clash.folder)}</p>
      <InstructionsPreviewBox preview={clash.preview} />
      <p className="mt-3 mb-0 text-sm text-(--tarnix-text-secondary)">{texts.existingInstructionsAsk}</p>
    </div>
  );

  let body;
  let actions;
  if (clash) {
    body = clashPanel;
    actions = (
      <>
        <button type="button" className={secondaryClass} onClick={() => setClash(null)} disabled={busy}>
          {texts.back}
        </button>
        <button type="button" className={secondaryClass} onClick={() => void createFromScratch("keep")} disabled={busy}>
          {texts.keepInstructions}
        </button>
        <button type="button" className={primaryClass} onClick={() => void createFromScratch("replace")} disabled={busy}>
          {texts.replaceInstructions}
        </button>
      </>
    );
  } else {
    body = mode === null ? chooser_ : mode === "scratch" ? scratchForm : existingForm;
    actions =
      mode === null ? (
        <button type="button" className={secondaryClass} onClick={onClose}>
          {texts.cancel}
        </button>
      ) : (
        <>
          <button type="button" className={secondaryClass} onClick={onClose}>
            {texts.cancel}
          </button>
          <button type="button" className={primaryClass} disabled={!canCreate} onClick={create}>
            {detected && !owner ? texts.createWithRules : texts.create}
          </button>
        </>
      );
  }

  return (
    <Dialog
      slot="project-create-dialog"
      onClose={onClose}
      closeOnEscape={!picking}
      labelledBy="project-create-title"
      className="max-h-[90vh] w-[460px] overflow-y-auto p-6"
      beside={chooser.field}
    >
        <div className="flex items-center gap-2">
          {mode !== null && !presetMode && !clash && (
            <button
              type="button"
              aria-label={texts.back}
              onClick={() => {
                setMode(null);
                setFailure(null);
              }}
              className="rounded-md p-1 hover:bg-(--tarnix-bg-hover)"
            >
              <ArrowLeft className="size-4" />
            </button>
          )}
          <h2 id="project-create-title" className="m-0 text-base font-semibold text-(--tarnix-text-primary)">
            {texts.createTitle}
          </h2>
        </div>
        {mode === null && <p className="mt-1 mb-0 text-sm text-(--tarnix-text-tertiary)">{texts.createDesc}</p>}
        {body}
        {failure !== null && (
          <p role="alert" data-slot="project-create-error" className="mt-3 mb-0 text-xs break-words text-red-600">
            {format(texts.createFailed, { error: failure })}
          </p>
        )}
        <div className="mt-6 flex justify-end gap-3">{actions}</div>
    </Dialog>
  );
}
