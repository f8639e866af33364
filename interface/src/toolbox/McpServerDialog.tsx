import { useId, useState, type ReactNode } from "react";
import { cn } from "../base/utils";
import { Dialog } from "../components/ui/Dialog";
import { inputBoxClass } from "../components/ui/TextInput";
import { useI18n } from "../i18n";
import { ConfirmServersDialog } from "./ConfirmServersDialog";
import { isValidMcpServerName, type McpServerConfig } from "../mcp";
import { configFromForm, configsFromJson, type ServerForm, type Transport } from "./mcpConfigText";
import { fieldLabelClass, primaryButtonClass, secondaryButtonClass, textAreaClass } from "./toolboxClasses";

export type DialogMode = "form" | "json";

export interface McpServerDialogProps {
  /** The server being edited, or null for a new one. */
  editingName: string | null;
  initialForm: ServerForm;
  initialJson: string;
  onClose: () => void;
  /** Stores the configuration typed in the form; answers the error to show, or null when it is saved. */
  onSaveForm: (config: McpServerConfig) => Promise<string | null>;
  /** Stores pasted configurations (already confirmed by the user); the same answer. */
  onSaveJson: (configs: McpServerConfig[]) => Promise<string | null>;
}

function Field({ id, label, children }: { id: string; label: string; children: ReactNode }) {
  return (
    <div className="mt-3">
      <label htmlFor={id} className={fieldLabelClass}>
        {label}
      </label>
      {children}
    </div>
  );
}

function Segmented<V extends string>({
  label,
  role,
  value,
  options,
  onChange,
}: {
  label: string;
  role: "radiogroup" | "group";
  value: V;
  options: { value: V; text: string }[];
  onChange: (value: V) => void;
}) {
  return (
    <div role={role} aria-label={label} className="inline-flex rounded-lg bg-(--tarnix-bg-muted) p-0.5">
      {options.map((option) => {
        const active = option.value === value;
        return (
          <button
            key={option.value}
            type="button"
            {...(role === "radiogroup" ? { role: "radio", "aria-checked": active } : { "aria-pressed": active })}
            onClick={() => onChange(option.value)}
            className={cn(
              "rounded-md px-3 py-1 text-xs transition-colors",
              active
                ? "bg-(--tarnix-bg-base) font-medium text-(--tarnix-text-primary) shadow-sm"
                : "text-(--tarnix-text-tertiary) hover:text-(--tarnix-text-primary)",
            )}
          >
            {option.text}
          </button>
        );
      })}
    </div>
  );
}

/**
 * The dialog that adds a server or edits one, from a form or from pasted
 * JSON. It keeps its own fields; closing it (the caller unmounts it) forgets
 * them, so the next opening starts empty.
 */
export function McpServerDialog({ editingName, initialForm, initialJson, onClose, onSaveForm, onSaveJson }: McpServerDialogProps) {
  const { t, format } = useI18n();
  const tb = t.toolbox;
  const ids = useId();
  const editing = editingName !== null;
  const [mode, setMode] = useState<DialogMode>("form");
  const [form, setForm] = useState<ServerForm>(initialForm);
  const [json, setJson] = useState(initialJson);
  const [jsonError, setJsonError] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<McpServerConfig[] | null>(null);
  const [saving, setSaving] = useState(false);

  const edit = (patch: Partial<ServerForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setFormError(null);
  };

  const formComplete =
    form.name.trim() !== "" && (form.transport === "stdio" ? form.command.trim() !== "" : form.url.trim() !== "");
  const canSave = !saving && (mode === "json" ? json.trim() !== "" : formComplete);

  const saveForm = async () => {
    const result = configFromForm(form, editing);
    if (result.kind === "incomplete") return;
    if (result.kind === "invalid") {
      const texts = { name: format(tb.serverNameInvalid, { name: form.name.trim() }), env: tb.envJsonInvalid, headers: tb.headersJsonInvalid };
      setFormError(texts[result.field]);
      return;
    }
    setSaving(true);
    const error = await onSaveForm(result.config);
    setSaving(false);
    if (error !== null) setFormError(error);
  };

  const saveJson = () => {
    const result = configsFromJson(json);
    if (result.kind === "invalid") return setJsonError(tb.jsonConfigInvalid);
    if (result.kind === "empty") return setJsonError(tb.jsonConfigEmpty);
    if (editingName !== null) {
      const picked = result.configs.find((c) => c.name === editingName) ?? result.configs[0]!;
      setConfirming([{ ...picked, name: editingName }]);
      return;
    }
    const bad = result.configs.find((c) => !isValidMcpServerName(c.name));
    if (bad) return setJsonError(format(tb.serverNameInvalid, { name: bad.name }));
    setConfirming(result.configs);
  };

  const confirmJson = async () => {
    const configs = confirming ?? [];
    setConfirming(null);
    setSaving(true);
    const error = await onSaveJson(configs);
    setSaving(false);
    if (error !== null) setJsonError(error);
  };

  const save = () => {
    if (!canSave) return;
    if (mode === "json") saveJson();
    else void saveForm();
  };

  const id = (field: string) => `${ids}-${field}`;

  return (
    <Dialog
      slot="mcp-server-dialog"
      onClose={onClose}
      closeOnEscape={confirming === null}
      labelledBy={id("title")}
      className="max-h-[90vh] w-[520px] overflow-y-auto p-6"
      beside={
        confirming !== null && (
          <ConfirmServersDialog configs={confirming} onConfirm={() => void confirmJson()} onCancel={() => setConfirming(null)} />
        )
      }
    >
      <div className="flex items-center justify-between gap-3">
        <h2 id={id("title")} className="m-0 text-base font-semibold text-(--tarnix-text-primary)">
          {editing ? tb.skillEdit : tb.addCustomServer}
        </h2>
        <Segmented
          label={`${tb.formMode} / ${tb.jsonMode}`}
          role="group"
          value={mode}
          options={[
            { value: "form", text: tb.formMode },
            { value: "json", text: tb.jsonMode },
          ]}
          onChange={setMode}
        />
      </div>

      {mode === "form" ? (
        <div data-mode="form">
          <Field id={id("name")} label={tb.serverName}>
            <input
              id={id("name")}
              value={form.name}
              placeholder={tb.serverName}
              readOnly={editing}
              aria-readonly={editing || undefined}
              onChange={(e) => edit({ name: e.target.value })}
              className={cn(inputBoxClass, editing && "opacity-60")}
            />
          </Field>
          <div className="mt-3">
            <span className={fieldLabelClass}>{tb.transportType}</span>
            <Segmented<Transport>
              label={tb.transportType}
              role="radiogroup"
              value={form.transport}
              options={[
                { value: "stdio", text: tb.transportStdio },
                { value: "http", text: tb.transportHttp },
              ]}
              onChange={(transport) => edit({ transport })}
            />
          </div>
          {form.transport === "stdio" ? (
            <>
              <Field id={id("command")} label={tb.serverCommand}>
                <input
                  id={id("command")}
                  value={form.command}
                  placeholder="npx"
                  onChange={(e) => edit({ command: e.target.value })}
                  className={cn(inputBoxClass, "font-mono")}
                />
              </Field>
              <Field id={id("args")} label={tb.serverArgs}>
                <input
                  id={id("args")}
                  value={form.argsText}
                  placeholder="-y @modelcontextprotocol/server-everything"
                  onChange={(e) => edit({ argsText: e.target.value })}
                  className={cn(inputBoxClass, "font-mono")}
                />
              </Field>
              <Field id={id("env")} label="Env (JSON)">
                <textarea
                  id={id("env")}
                  rows={3}
                  value={form.envText}
                  placeholder={'{"API_KEY": "..."}'}
                  aria-invalid={formError === tb.envJsonInvalid || undefined}
                  onChange={(e) => edit({ envText: e.target.value })}
                  className={textAreaClass}
                />
              </Field>
            </>
          ) : (
            <>
              <Field id={id("url")} label="URL">
                <input
                  id={id("url")}
                  value={form.url}
                  placeholder={tb.serverUrlPlaceholder}
                  onChange={(e) => edit({ url: e.target.value })}
                  className={cn(inputBoxClass, "font-mono")}
                />
              </Field>
              <Field id={id("headers")} label="Headers (JSON)">
                <textarea
                  id={id("headers")}
                  rows={3}
                  value={form.headersText}
                  placeholder={tb.serverHeadersPlaceholder}
                  aria-invalid={formError === tb.headersJsonInvalid || undefined}
                  onChange={(e) => edit({ headersText: e.target.value })}
                  className={textAreaClass}
                />
              </Field>
            </>
          )}
          {formError !== null && (
            <p role="alert" data-slot="mcp-form-error" className="mt-3 mb-0 text-xs break-words text-red-600">
              {formError}
            </p>
          )}
        </div>
      ) : (
        <div data-mode="json">
          <Field id={id("json")} label={tb.jsonConfigLabel}>
            <textarea
              id={id("json")}
              rows={10}
              value={json}
              placeholder={tb.jsonConfigPlaceholder}
              aria-invalid={jsonError !== null || undefined}
              onChange={(e) => {
                setJson(e.target.value);
                setJsonError(null);
              }}
              className={textAreaClass}
            />
          </Field>
          <p className="mt-1 mb-0 text-xs text-(--tarnix-text-tertiary)">{tb.jsonConfigHint}</p>
          {jsonError !== null && (
            <p role="alert" data-slot="mcp-json-error" className="mt-2 mb-0 text-xs break-words text-red-600">
              {jsonError}
            </p>
          )}
        </div>
      )}

      <div className="mt-6 flex justify-end gap-3">
        <button type="button" className={secondaryButtonClass} onClick={onClose}>
          {t.common.cancel}
        </button>
        <button type="button" data-action="save" className={primaryButtonClass} disabled={!canSave} onClick={save}>
          {editing ? t.common.save : tb.add}
        </button>
      </div>
    </Dialog>
  );
}
