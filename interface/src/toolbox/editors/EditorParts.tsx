// Pieces the skill and agent editors share: the header, the Markdown field
// with its preview, the max-turns field, and the save that asks before it
// replaces another definition.

import { useId, useRef, useState, type ReactNode } from "react";
import { ArrowLeft } from "lucide-react";
import { errorMessage } from "../../base/errors";
import { cn } from "../../base/utils";
import { MarkdownView } from "../../chat/screens/MarkdownView";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { IconButton } from "../../components/ui/IconButton";
import { inputBoxClass } from "../../components/ui/TextInput";
import { useI18n } from "../../i18n";
import type { Logger } from "../../platform/logger";
import { DefinitionExistsError, saveDefinitionFile, type DefinitionKind } from "../../skills/definitionFiles";
import { fieldLabelClass, primaryButtonClass, secondaryButtonClass, textAreaClass } from "../toolboxClasses";
import { nextTurnsText } from "./fieldText";

export const nameHintClass = "mt-1 text-xs text-red-600";

export function invalidBorder(invalid: boolean): string {
  return cn(inputBoxClass, invalid && "border-red-500 focus:border-red-500");
}

export interface EditorHeaderProps {
  title: string;
  saveLabel: string;
  saveAndTestLabel: string;
  disabled: boolean;
  onBack: () => void;
  onSave: () => void;
  onSaveAndTest: () => void;
}

export function EditorHeader(props: EditorHeaderProps) {
  const { t } = useI18n();
  return (
    <div className="flex h-12 shrink-0 items-center gap-2 border-b border-(--tarnix-border-subtle) px-4">
      <IconButton label={t.toolbox.back} onClick={props.onBack}>
        <ArrowLeft aria-hidden="true" className="size-4" />
      </IconButton>
      <h2 className="m-0 flex-1 text-sm font-semibold text-(--tarnix-text-primary)">{props.title}</h2>
      <button type="button" disabled={props.disabled} onClick={props.onSave} className={secondaryButtonClass}>
        {props.saveLabel}
      </button>
      <button type="button" disabled={props.disabled} onClick={props.onSaveAndTest} className={primaryButtonClass}>
        {props.saveAndTestLabel}
      </button>
    </div>
  );
}

export function Field({ id, label, children, className }: { id: string; label: string; children: ReactNode; className?: string }) {
  return (
    <div className={className}>
      <label htmlFor={id} className={fieldLabelClass}>
        {label}
      </label>
      {children}
    </div>
  );
}

export interface MarkdownFieldProps {
  label: string;
  previewLabel: string;
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
}

/** A monospace text area, or while the preview is on, its Markdown rendering. */
export function MarkdownField({ label, previewLabel, placeholder, value, onChange }: MarkdownFieldProps) {
  const id = useId();
  const [preview, setPreview] = useState(false);
  return (
    <div>
      <div className="mb-1 flex items-center justify-between">
        <label htmlFor={id} className={fieldLabelClass}>
          {label}
        </label>
        <button
          type="button"
          aria-pressed={preview}
          onClick={() => setPreview((on) => !on)}
          className="text-xs text-(--tarnix-text-tertiary) hover:text-(--tarnix-text-primary)"
        >
          {previewLabel}
        </button>
      </div>
      {preview ? (
        <div data-slot="markdown-preview" className="max-h-[400px] min-h-[200px] overflow-y-auto rounded-lg border border-(--tarnix-border) px-3 py-2">
          <MarkdownView content={value || "*No content yet*"} />
        </div>
      ) : (
        <textarea
          id={id}
          value={value}
          placeholder={placeholder}
          onChange={(e) => onChange(e.target.value)}
          className={cn(textAreaClass, "max-h-[400px] min-h-[200px]")}
        />
      )}
    </div>
  );
}

/** Max turns: empty, or a whole number of at least 1; anything else typed is not taken. */
export function TurnsInput({ id, value, placeholder, onChange }: { id: string; value: string; placeholder: string; onChange: (text: string) => void }) {
  return (
    <input
      id={id}
      type="text"
      inputMode="numeric"
      value={value}
      placeholder={placeholder}
      onChange={(e) => onChange(nextTurnsText(value, e.target.value))}
      className={inputBoxClass}
    />
  );
}

export interface DefinitionWrite {
  name: string;
  text: string;
  /** The file of the definition being edited; none for a new one. */
  oldFilePath?: string;
}

/**
 * The save of an editor: writes the definition, and when another definition
 * of that name is there, asks the user first and writes only on yes. A
 * failure is logged and its message kept for the form.
 */
export function useDefinitionSave(kind: DefinitionKind, fileName: string, log: Logger) {
  const { t, format } = useI18n();
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [asking, setAsking] = useState<string | null>(null);
  const answer = useRef<((yes: boolean) => void) | null>(null);

  const ask = (name: string) =>
    new Promise<boolean>((resolve) => {
      answer.current = resolve;
      setAsking(name);
    });
  const reply = (yes: boolean) => {
    const resolve = answer.current;
    answer.current = null;
    setAsking(null);
    resolve?.(yes);
  };

  const write = (request: DefinitionWrite, overwrite: boolean) =>
    saveDefinitionFile(kind, fileName, request.name, request.text, request.oldFilePath, { overwrite });

  /** Writes, then runs `after`; true when both went through. */
  const save = async (request: DefinitionWrite, after: () => Promise<void> | void): Promise<boolean> => {
    setSaving(true);
    setError(null);
    try {
      try {
        await write(request, false);
      } catch (failure) {
        if (!(failure instanceof DefinitionExistsError)) throw failure;
        if (!(await ask(request.name))) return false;
        await write(request, true);
      }
      await after();
      return true;
    } catch (failure) {
      log.error("Save failed:", failure);
      setError(errorMessage(failure));
      return false;
    } finally {
      setSaving(false);
    }
  };

  const dialog = (
    <ConfirmDialog
      open={asking !== null}
      title={t.toolbox.definitionExistsTitle}
      message={format(t.toolbox.definitionExistsMessage, { name: asking ?? "" })}
      confirmText={t.toolbox.definitionReplace}
      cancelText={t.common.cancel}
      variant="danger"
      onConfirm={() => reply(true)}
      onCancel={() => reply(false)}
    />
  );

  return { saving, error, save, dialog };
}

export function SaveError({ error }: { error: string | null }) {
  if (error === null) return null;
  return (
    <div role="alert" data-slot="editor-error" className="mx-6 mt-4 rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-xs break-words text-red-700">
      {error}
    </div>
  );
}
