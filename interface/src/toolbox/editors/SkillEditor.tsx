import { useEffect, useId, useState } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { cn } from "../../base/utils";
import { startChatWithPrompt } from "../../chat/sending";
import { Select } from "../../components/ui/Select";
import { Switch } from "../../components/ui/Switch";
import { inputBoxClass } from "../../components/ui/TextInput";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { skillLoader } from "../../skills/skillLoader";
import type { SkillDefinition } from "../../skills/types";
import { textAreaClass } from "../toolboxClasses";
import { EditorHeader, Field, MarkdownField, SaveError, TurnsInput, invalidBorder, nameHintClass, useDefinitionSave } from "./EditorParts";
import { listText, plainText, turnsText } from "./fieldText";
import { useEntityName } from "./useEntityName";
import { approvalKeeper, skillDefinitionFromForm, skillFileText, supportingFileRows, type SkillForm } from "./skillForm";

const log = createLogger("SkillEditor");

export interface SkillEditorProps {
  /** The skill being edited; none for a new one. */
  skill?: SkillDefinition | null;
  onClose: () => void;
  /** Runs once the file is written; the skills tab refreshes discovery and closes the editor. */
  onSave: () => Promise<void> | void;
}

function initialForm(skill: SkillDefinition | null | undefined): SkillForm {
  return {
    description: skill?.description ?? "",
    license: plainText(skill?.license),
    trigger: plainText(skill?.trigger),
    doNotTrigger: plainText(skill?.doNotTrigger),
    tags: listText(skill?.tags),
    context: skill?.context === "fork" ? "fork" : "inline",
    userInvocable: skill?.userInvocable !== false,
    maxTurns: turnsText(skill?.maxTurns),
    allowedTools: listText(skill?.allowedTools),
    argumentHint: plainText(skill?.argumentHint),
    body: skill?.content ?? "",
  };
}

/** The form that creates a skill by hand or edits one, written to the user's skills folder. */
export function SkillEditor({ skill, onClose, onSave }: SkillEditorProps) {
  const { t } = useI18n();
  const tb = t.toolbox;
  const ids = useId();
  const { name, setName, nameValid } = useEntityName(skill?.name);
  const [form, setForm] = useState<SkillForm>(() => initialForm(skill));
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [files, setFiles] = useState<string[]>([]);
  const { saving, error, save, dialog } = useDefinitionSave("skills", "SKILL.md", log);

  const skillName = skill?.name;
  useEffect(() => {
    if (skillName === undefined) return;
    let live = true;
    void skillLoader.listSupportingFiles(skillName).then((paths) => {
      if (live) setFiles(paths);
    });
    return () => {
      live = false;
    };
  }, [skillName]);

  const edit = (patch: Partial<SkillForm>) => setForm((f) => ({ ...f, ...patch }));
  const trimmed = name.trim();
  const showHint = name !== "" && !nameValid;

  const submit = async (): Promise<boolean> => {
    if (trimmed === "") return false;
    const text = skillFileText(skillDefinitionFromForm(trimmed, form, skill ?? undefined), form.body);
    // Asked before the save: a rename moves the folder the answer depends on.
    const keepApproval = await approvalKeeper(skill ?? undefined);
    return save({ name: trimmed, text, oldFilePath: skill?.filePath }, async () => {
      await keepApproval(trimmed);
      await onSave();
    });
  };
  const saveAndTest = async () => {
    if (await submit()) startChatWithPrompt(`/${trimmed} `);
  };

  return (
    <div data-slot="skill-editor" className="flex h-full min-h-0 flex-col">
      <EditorHeader
        title={tb.skillEditorTitle}
        saveLabel={tb.skillSave}
        saveAndTestLabel={tb.skillSaveAndTest}
        disabled={!nameValid || saving}
        onBack={onClose}
        onSave={() => void submit()}
        onSaveAndTest={() => void saveAndTest()}
      />
      <SaveError error={error} />
      <div className="min-h-0 flex-1 overflow-y-auto px-6 py-4">
        <div className="flex flex-col gap-4">
          <Field id={`${ids}-name`} label={tb.skillEditorName}>
            <input
              id={`${ids}-name`}
              value={name}
              placeholder="my-skill"
              aria-invalid={showHint}
              onChange={(e) => setName(e.target.value)}
              className={invalidBorder(showHint)}
            />
            {showHint && <p className={nameHintClass}>{tb.nameFormatHint}</p>}
          </Field>
          <Field id={`${ids}-description`} label={tb.skillEditorDescription}>
            <textarea
              id={`${ids}-description`}
              rows={2}
              value={form.description}
              placeholder={tb.skillEditorDescriptionPlaceholder}
              onChange={(e) => edit({ description: e.target.value })}
              className={cn(textAreaClass, "font-sans text-[13px]")}
            />
          </Field>
          <MarkdownField
            label={tb.skillEditorContent}
            previewLabel={tb.skillEditorPreview}
            placeholder="Write skill instructions in Markdown..."
            value={form.body}
            onChange={(body) => edit({ body })}
          />
          {skill && files.length > 0 && <FileList label={tb.skillFiles} paths={files} />}
          <section>
            <button
              type="button"
              aria-expanded={advancedOpen}
              onClick={() => setAdvancedOpen((open) => !open)}
              className="flex items-center gap-1 text-xs font-medium text-(--tarnix-text-secondary) hover:text-(--tarnix-text-primary)"
            >
              {advancedOpen ? <ChevronDown aria-hidden="true" className="size-3.5" /> : <ChevronRight aria-hidden="true" className="size-3.5" />}
              {tb.skillAdvancedSettings}
            </button>
            {advancedOpen && <AdvancedFields ids={ids} form={form} edit={edit} />}
          </section>
        </div>
      </div>
      {dialog}
    </div>
  );
}

function AdvancedFields({ ids, form, edit }: { ids: string; form: SkillForm; edit: (patch: Partial<SkillForm>) => void }) {
  const { t } = useI18n();
  const tb = t.toolbox;
  const text = (key: "license" | "trigger" | "doNotTrigger" | "tags" | "allowedTools" | "argumentHint", label: string, placeholder?: string) => (
    <Field id={`${ids}-${key}`} label={label}>
      <input
        id={`${ids}-${key}`}
        value={form[key]}
        placeholder={placeholder}
        onChange={(e) => edit({ [key]: e.target.value })}
        className={inputBoxClass}
      />
    </Field>
  );
  return (
    <div data-slot="skill-advanced" className="mt-3 flex flex-col gap-3">
      {text("license", tb.skillLicense)}
      {text("trigger", tb.skillTrigger, "用户要求深度调研某个主题")}
      {text("doNotTrigger", tb.skillDoNotTrigger, "用户只是问一个简单问题")}
      {text("tags", tb.skillTags, "research, analysis")}
      <div className="grid grid-cols-2 gap-3">
        <div>
          <span className="mb-1 block text-xs font-medium text-(--tarnix-text-secondary)">{tb.skillContext}</span>
          <Select
            label={tb.skillContext}
            value={form.context}
            options={[
              { id: "inline", label: tb.skillContextInline },
              { id: "fork", label: tb.skillContextFork },
            ]}
            onChange={(context) => edit({ context })}
          />
        </div>
        <Field id={`${ids}-maxTurns`} label={tb.skillMaxTurns}>
          <TurnsInput id={`${ids}-maxTurns`} value={form.maxTurns} placeholder={tb.maxTurnsInheritGlobalHint} onChange={(maxTurns) => edit({ maxTurns })} />
        </Field>
      </div>
      {text("allowedTools", tb.skillAllowedTools, "read_file, write_file, web_search")}
      <div className="grid grid-cols-2 items-end gap-3">
        {text("argumentHint", tb.skillArgumentHint, "<topic>")}
        <div className="flex h-[34px] items-center gap-2 text-xs text-(--tarnix-text-secondary)">
          <Switch checked={form.userInvocable} label={tb.skillUserInvocable} onChange={() => edit({ userInvocable: !form.userInvocable })} />
          <span aria-hidden="true">{tb.skillUserInvocable}</span>
        </div>
      </div>
    </div>
  );
}

function FileList({ label, paths }: { label: string; paths: string[] }) {
  return (
    <div>
      <span className="mb-1 block text-xs font-medium text-(--tarnix-text-secondary)">{label}</span>
      <ul aria-label={label} data-slot="skill-files" className="m-0 list-none rounded-lg border border-(--tarnix-border) p-2 font-mono text-xs text-(--tarnix-text-secondary)">
        {supportingFileRows(paths).map((row) => (
          <li key={row.key} data-depth={row.depth} style={{ paddingLeft: row.depth * 16 }}>
            {row.text}
          </li>
        ))}
      </ul>
    </div>
  );
}
