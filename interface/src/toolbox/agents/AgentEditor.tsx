import { useId, useMemo, useState } from "react";
import { startChatWithPrompt } from "../../chat/sending";
import { Select } from "../../components/ui/Select";
import { Switch } from "../../components/ui/Switch";
import { inputBoxClass } from "../../components/ui/TextInput";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { getActiveProvider, useSettingsStore } from "../../settings/settingsStore";
import { serializeAgentFrontMatter } from "../../skills/frontMatter";
import type { AgentDefinition } from "../../skills/types";
import { cn } from "../../base/utils";
import { EditorHeader, Field, MarkdownField, SaveError, TurnsInput, invalidBorder, nameHintClass, useDefinitionSave } from "../editors/EditorParts";
import { useEntityName } from "../editors/useEntityName";
import { agentDefinitionFromForm, initialAgentForm, initialModel, type AgentForm } from "./agentForm";

const log = createLogger("AgentEditor");

export interface AgentEditorProps {
  /** The agent being edited; none for a new one. */
  agent?: AgentDefinition | null;
  onClose: () => void;
  /** Runs once the file is written; the agents tab refreshes discovery and closes the editor. */
  onSave: () => Promise<void> | void;
}

const sectionTitleClass = "m-0 text-[11px] font-medium tracking-wider text-(--tarnix-text-muted) uppercase";

/** The form that creates or edits a user agent, written to ~/.tarnix/agents/<name>/AGENT.md. */
export function AgentEditor({ agent, onClose, onSave }: AgentEditorProps) {
  const { t, format } = useI18n();
  const tb = t.toolbox;
  const ids = useId();
  const models = useSettingsStore((s) => getActiveProvider(s)?.models);
  const modelOptions = useMemo(() => models ?? [], [models]);
  const [choice] = useState(() => initialModel(agent, modelOptions.map((m) => m.id)));
  const [modelTouched, setModelTouched] = useState(false);
  const { name, setName, nameValid } = useEntityName(agent?.name);
  const [form, setForm] = useState<AgentForm>(() => initialAgentForm(agent, choice.model));
  const { saving, error, save, dialog } = useDefinitionSave("agents", "AGENT.md", log);

  const edit = (patch: Partial<AgentForm>) => setForm((f) => ({ ...f, ...patch }));
  const trimmed = name.trim();
  const showHint = name !== "" && !nameValid;
  const keptModel = modelTouched ? null : choice.unlisted;

  const submit = async (): Promise<boolean> => {
    if (trimmed === "") return false;
    const text = serializeAgentFrontMatter(agentDefinitionFromForm(trimmed, form, keptModel), form.systemPrompt);
    return save({ name: trimmed, text, oldFilePath: agent?.filePath }, onSave);
  };
  const saveAndTest = async () => {
    if (await submit()) startChatWithPrompt(format(tb.agentTestPrompt, { name: trimmed }));
  };

  const text = (key: "description" | "tools" | "disallowedTools" | "skills", label: string, placeholder?: string) => (
    <Field id={`${ids}-${key}`} label={label}>
      <input id={`${ids}-${key}`} value={form[key]} placeholder={placeholder} onChange={(e) => edit({ [key]: e.target.value })} className={inputBoxClass} />
    </Field>
  );

  return (
    <div data-slot="agent-editor" className="flex h-full min-h-0 flex-col">
      <EditorHeader
        title={tb.agentEditorTitle}
        saveLabel={tb.agentSave}
        saveAndTestLabel={tb.agentSaveAndTest}
        disabled={!nameValid || saving}
        onBack={onClose}
        onSave={() => void submit()}
        onSaveAndTest={() => void saveAndTest()}
      />
      <SaveError error={error} />
      <div className="min-h-0 flex-1 overflow-y-auto px-6 py-4">
        <section className="flex flex-col gap-3">
          <h3 className={sectionTitleClass}>{tb.agentEditorMetadata}</h3>
          <div className="flex gap-3">
            <Field id={`${ids}-name`} label={tb.agentEditorName} className="flex-1">
              <input
                id={`${ids}-name`}
                value={name}
                placeholder="my-agent"
                aria-invalid={showHint}
                onChange={(e) => setName(e.target.value)}
                className={invalidBorder(showHint)}
              />
              {showHint && <p className={nameHintClass}>{tb.nameFormatHint}</p>}
            </Field>
            <Field id={`${ids}-avatar`} label={tb.agentAvatar} className="w-20">
              <input
                id={`${ids}-avatar`}
                value={form.avatar}
                placeholder="🤖"
                onChange={(e) => edit({ avatar: e.target.value })}
                className={cn(inputBoxClass, "text-center")}
              />
            </Field>
          </div>
          {text("description", tb.agentEditorDescription)}
          <div className="grid grid-cols-2 gap-3">
            <div>
              <span className="mb-1 block text-xs font-medium text-(--tarnix-text-secondary)">{tb.agentModel}</span>
              <Select
                label={tb.agentModel}
                value={form.model}
                options={[{ id: "", label: tb.agentModelInherit }, ...modelOptions.map((m) => ({ id: m.id, label: m.label }))]}
                onChange={(model) => {
                  setModelTouched(true);
                  edit({ model });
                }}
              />
              {keptModel !== null && (
                <p data-slot="agent-model-kept" className="mt-1 text-xs text-(--tarnix-text-tertiary)">
                  {format(tb.agentModelKept, { model: keptModel })}
                </p>
              )}
            </div>
            <Field id={`${ids}-maxTurns`} label={tb.agentMaxTurns}>
              <TurnsInput id={`${ids}-maxTurns`} value={form.maxTurns} placeholder={tb.maxTurnsInheritGlobalHint} onChange={(maxTurns) => edit({ maxTurns })} />
            </Field>
          </div>
          {text("tools", tb.agentTools, "web_search, read_file, write_file")}
          {text("disallowedTools", tb.agentDisallowedTools, "execute_command")}
          {text("skills", tb.agentSkills, "deep-research, code-review")}
          <div className="grid grid-cols-2 items-end gap-3">
            <div>
              <span className="mb-1 block text-xs font-medium text-(--tarnix-text-secondary)">{tb.agentMemory}</span>
              <Select
                label={tb.agentMemory}
                value={form.memory}
                options={[
                  { id: "session", label: tb.agentMemorySession },
                  { id: "project", label: tb.agentMemoryProject },
                  { id: "user", label: tb.agentMemoryUser },
                ]}
                onChange={(memory) => edit({ memory })}
              />
            </div>
            <div className="flex h-[34px] items-center gap-2 text-xs text-(--tarnix-text-secondary)">
              <Switch checked={form.background} label={tb.agentBackground} onChange={() => edit({ background: !form.background })} />
              <span aria-hidden="true">{tb.agentBackground}</span>
            </div>
          </div>
        </section>
        <section className="mt-6 flex flex-col gap-3">
          <h3 className={sectionTitleClass}>{tb.agentEditorContent}</h3>
          <MarkdownField
            label={tb.agentEditorContent}
            previewLabel={tb.agentEditorPreview}
            placeholder="Write agent system prompt in Markdown..."
            value={form.systemPrompt}
            onChange={(systemPrompt) => edit({ systemPrompt })}
          />
        </section>
      </div>
      {dialog}
    </div>
  );
}
