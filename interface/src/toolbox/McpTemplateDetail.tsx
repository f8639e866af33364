import { Fragment } from "react";
import { LoaderCircle } from "lucide-react";
import { inputBoxClass } from "../components/ui/TextInput";
import { useI18n } from "../i18n";
import { openUrl } from "../platform/opener";
import { createLogger } from "../platform/logger";
import { argKey, envKey, hintParts, missingTemplateValues, type McpConnectorTemplate } from "./mcpTemplates";
import { fieldLabelClass, primaryButtonClass } from "./toolboxClasses";

const log = createLogger("McpPage");

export interface McpTemplateDetailProps {
  template: McpConnectorTemplate;
  values: Record<string, string>;
  installing: boolean;
  onValueChange: (key: string, value: string) => void;
  onInstall: () => void;
}

function Hint({ text }: { text: string }) {
  return (
    <>
      {hintParts(text).map((part, i) =>
        "link" in part ? (
          <a
            key={i}
            href={part.link}
            className="break-all text-(--tarnix-clay) underline"
            onClick={(event) => {
              event.preventDefault();
              openUrl(part.link).catch((error: unknown) => log.warn("link could not be opened:", error));
            }}
          >
            {part.link}
          </a>
        ) : (
          <Fragment key={i}>{part.text}</Fragment>
        ),
      )}
    </>
  );
}

/** A connector template: what it is, the values it needs, and its install button. */
export function McpTemplateDetail({ template, values, installing, onValueChange, onInstall }: McpTemplateDetailProps) {
  const { t } = useI18n();
  const tb = t.toolbox;
  const missing = missingTemplateValues(template, values);
  const missingLabels = missing.map((m) => m.label);
  const http = template.transport === "http" || (template.transport === undefined && Boolean(template.url));
  const needsValues = template.configurableArgs.length > 0 || template.requiredEnvVars.length > 0;

  return (
    <section aria-label={template.name} data-slot="mcp-template-detail" className="p-6">
      <div className="flex items-center justify-between gap-3">
        <div className="flex min-w-0 items-center gap-2">
          <h2 className="m-0 truncate text-lg font-semibold text-(--tarnix-text-primary)">{template.name}</h2>
          {http && (
            <span className="rounded bg-(--tarnix-bg-muted) px-1.5 py-0.5 text-[10px] font-medium text-(--tarnix-text-secondary)">HTTP</span>
          )}
        </div>
        <button
          type="button"
          className={primaryButtonClass}
          disabled={installing || missing.length > 0}
          title={missing.length > 0 ? `请先填写：${missingLabels.join("、")}` : undefined}
          onClick={onInstall}
        >
          {installing && <LoaderCircle aria-hidden="true" className="size-4 animate-spin" />}
          {tb.install}
        </button>
      </div>

      {missing.length > 0 && (
        <p data-slot="mcp-template-missing" className="mt-3 mb-0 rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-xs leading-relaxed text-amber-800">
          此连接器需要先填写下方的{" "}
          {missingLabels.map((label, i) => (
            <Fragment key={label}>
              {i > 0 && "、"}
              <strong>{label}</strong>
            </Fragment>
          ))}{" "}
          才能安装。 未填写时无法连接（进程会因缺少凭据 / 参数立即退出）。
        </p>
      )}

      <div className="mt-4">
        <div className="text-xs font-medium text-(--tarnix-text-tertiary)">Description</div>
        <p className="mt-1 mb-0 text-sm text-(--tarnix-text-secondary)">{template.description}</p>
      </div>
      {template.setupHint && (
        <p data-slot="mcp-template-hint" className="mt-3 mb-0 rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-xs leading-relaxed text-amber-800">
          <Hint text={template.setupHint} />
        </p>
      )}

      {needsValues && (
        <div className="mt-4">
          <div className={fieldLabelClass}>{tb.serverArgs}</div>
          {template.configurableArgs.map((arg) => (
            <input
              key={arg.index}
              aria-label={arg.label}
              value={values[argKey(template, arg.index)] ?? ""}
              placeholder={arg.placeholder}
              onChange={(e) => onValueChange(argKey(template, arg.index), e.target.value)}
              className={`${inputBoxClass} mt-1 font-mono`}
            />
          ))}
          {template.requiredEnvVars.map((env) => {
            const key = envKey(template, env.name);
            const id = `mcp-template-${key}`;
            return (
              <div key={env.name} className="mt-3">
                <label htmlFor={id} className={fieldLabelClass}>
                  {env.label}
                </label>
                <input
                  id={id}
                  type="password"
                  autoComplete="off"
                  value={values[key] ?? ""}
                  placeholder={env.placeholder}
                  onChange={(e) => onValueChange(key, e.target.value)}
                  className={`${inputBoxClass} font-mono`}
                />
                <p className="mt-1 mb-0 text-xs text-(--tarnix-text-tertiary)">{env.description}</p>
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}
