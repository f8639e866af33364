import type { McpServerConfig } from "../mcp";
import { Dialog } from "../components/ui/Dialog";
import { useI18n } from "../i18n";
import { isHttpServer } from "./mcpConfigText";
import { primaryButtonClass, secondaryButtonClass } from "./toolboxClasses";

/** The command and its arguments; an argument that is empty or holds blanks is quoted, so each stays visible. */
function commandLine(config: McpServerConfig): string {
  const quoted = (arg: string) => (arg === "" || /\s|"/.test(arg) ? JSON.stringify(arg) : arg);
  return [config.command ?? "", ...(config.args ?? []).map(quoted)].join(" ");
}

export interface ConfirmServersDialogProps {
  configs: McpServerConfig[];
  onConfirm: () => void;
  onCancel: () => void;
}

/**
 * Asks once before servers the user did not type themselves (a pasted
 * configuration, a template) are added and started: each one's command and
 * arguments with every environment variable (a variable such as
 * NODE_OPTIONS or LD_PRELOAD can run code of its own), or its address with
 * the names of the headers sent (their values stay hidden).
 */
export function ConfirmServersDialog({ configs, onConfirm, onCancel }: ConfirmServersDialogProps) {
  const { t } = useI18n();
  const tb = t.toolbox;
  return (
    <Dialog
      slot="mcp-confirm-servers"
      onClose={onCancel}
      labelledBy="mcp-confirm-servers-title"
      className="max-h-[80vh] w-[480px] overflow-y-auto p-6"
    >
      <h2 id="mcp-confirm-servers-title" className="m-0 text-base font-semibold text-(--tarnix-text-primary)">
        {tb.confirmServersTitle}
      </h2>
      <p className="mt-2 mb-0 text-sm leading-relaxed text-(--tarnix-text-tertiary)">{tb.confirmServersMessage}</p>
      <ul aria-label={tb.confirmServersTitle} className="mt-4 mb-0 flex list-none flex-col gap-2 p-0">
        {configs.map((config) => {
          const http = isHttpServer(config);
          return (
            <li
              key={config.name}
              data-server={config.name}
              className="rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-subtle) px-3 py-2"
            >
              <div className="text-sm font-medium text-(--tarnix-text-primary)">{config.name}</div>
              {http ? (
                <>
                  <div className="mt-1 font-mono text-xs break-all text-(--tarnix-text-secondary)">
                    <span className="text-(--tarnix-text-tertiary)">URL </span>
                    <span data-field="url">{config.url}</span>
                  </div>
                  {Object.keys(config.headers ?? {}).map((name) => (
                    <div key={name} className="mt-1 font-mono text-xs break-all text-(--tarnix-text-secondary)">
                      <span className="text-(--tarnix-text-tertiary)">Header </span>
                      <span data-field="header">{`${name}: ••••`}</span>
                    </div>
                  ))}
                </>
              ) : (
                <>
                  <div className="mt-1 font-mono text-xs break-all text-(--tarnix-text-secondary)">
                    <span className="text-(--tarnix-text-tertiary)">Command </span>
                    <span data-field="command">{commandLine(config)}</span>
                  </div>
                  {Object.entries(config.env ?? {}).map(([name, value]) => (
                    <div key={name} className="mt-1 font-mono text-xs break-all text-(--tarnix-text-secondary)">
                      <span className="text-(--tarnix-text-tertiary)">Env </span>
                      <span data-field="env">{`${name}=${value}`}</span>
                    </div>
                  ))}
                </>
              )}
            </li>
          );
        })}
      </ul>
      <div className="mt-6 flex justify-end gap-3">
        <button type="button" className={secondaryButtonClass} onClick={onCancel}>
          {t.common.cancel}
        </button>
        <button type="button" className={primaryButtonClass} onClick={onConfirm}>
          {tb.confirmServersAccept}
        </button>
      </div>
    </Dialog>
  );
}
