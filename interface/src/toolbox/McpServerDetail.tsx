import { useEffect, useState } from "react";
import { Check, FlaskConical, LoaderCircle, Pencil, Plug, ScrollText, Trash2, Unplug, X } from "lucide-react";
import { mcpManager, type McpServerEntry, type McpServerLogEntry } from "../mcp";
import { cn } from "../base/utils";
import { IconButton } from "../components/ui/IconButton";
import { useI18n } from "../i18n";
import { isHttpServer } from "./mcpConfigText";

/** Stands in for every env and header value: the detail never shows them. */
const MASK = "••••••";

/** How often the open log view reads the log again, besides following the manager's changes. */
export const LOG_REFRESH_MS = 2_000;

export interface TestResult {
  success: boolean;
  message: string;
}

export interface McpServerDetailProps {
  entry: McpServerEntry;
  /** Connecting, whether started here or by the store. */
  connecting: boolean;
  testing: boolean;
  /** The error this page holds for the server, shown before the store's. */
  pageError: string | undefined;
  testResult: TestResult | undefined;
  toolsOpen: boolean;
  logsOpen: boolean;
  onToggleTools: () => void;
  onToggleLogs: () => void;
  onEdit: () => void;
  onTest: () => void;
  onToggleConnect: () => void;
  onRemove: () => void;
}

function LogView({ name }: { name: string }) {
  const { t } = useI18n();
  const [logs, setLogs] = useState<McpServerLogEntry[]>(() => mcpManager.getServerLogs(name));
  useEffect(() => {
    const read = () => setLogs([...mcpManager.getServerLogs(name)]);
    read();
    const unsubscribe = mcpManager.subscribe(read);
    const timer = setInterval(read, LOG_REFRESH_MS);
    return () => {
      unsubscribe();
      clearInterval(timer);
    };
  }, [name]);

  if (logs.length === 0) {
    return (
      <div
        role="log"
        aria-label={t.toolbox.serverLogs}
        className="mt-4 rounded-lg bg-(--tarnix-bg-muted) px-3 py-2 text-xs text-(--tarnix-text-tertiary)"
      >
        {t.toolbox.noLogs}
      </div>
    );
  }
  const colour = { error: "text-red-400", warn: "text-amber-400", info: "text-gray-300" } as const;
  return (
    <div
      role="log"
      aria-label={t.toolbox.serverLogs}
      className="mt-4 max-h-[200px] overflow-y-auto rounded-lg bg-gray-900 px-3 py-2 font-mono text-[11px] leading-relaxed"
    >
      {logs.map((entry, i) => (
        <div key={`${entry.timestamp}-${i}`} data-level={entry.level} className={cn("break-all whitespace-pre-wrap", colour[entry.level])}>
          <span className="text-gray-500">{new Date(entry.timestamp).toLocaleTimeString()}</span> {entry.message}
        </div>
      ))}
    </div>
  );
}

function NameList({ label, names }: { label: string; names: string[] }) {
  return (
    <div className="mt-3">
      <div className="text-xs font-medium text-(--tarnix-text-tertiary)">{label}</div>
      <ul aria-label={label} className="m-0 mt-1 list-none p-0 font-mono text-xs text-(--tarnix-text-secondary)">
        {names.map((name) => (
          <li key={name} data-name={name}>
            {name}: {MASK}
          </li>
        ))}
      </ul>
    </div>
  );
}

/** One configured server: its state, its address or command, its tools and its log. */
export function McpServerDetail(props: McpServerDetailProps) {
  const { entry, connecting, testing, pageError, testResult, toolsOpen, logsOpen } = props;
  const { t } = useI18n();
  const tb = t.toolbox;
  const { config, status, tools } = entry;
  const http = isHttpServer(config);
  const connected = status === "connected";
  const error = pageError ?? (status === "error" ? entry.error : undefined);

  const statusText = connecting ? tb.connecting : connected ? tb.connected : status === "error" ? "Error" : tb.disconnected;
  const connectLabel = connecting ? tb.connecting : connected ? tb.disconnect : tb.connect;
  const headerNames = Object.keys(config.headers ?? {});
  const envNames = Object.keys(config.env ?? {});

  return (
    <section aria-label={config.name} data-slot="mcp-server-detail" className="p-6">
      <div className="flex items-center justify-between gap-3">
        <h2 className="m-0 truncate text-lg font-semibold text-(--tarnix-text-primary)">{config.name}</h2>
        <div className="flex shrink-0 items-center gap-1 text-(--tarnix-text-secondary)">
          <IconButton label={tb.viewLogs} aria-pressed={logsOpen} onClick={props.onToggleLogs}>
            <ScrollText aria-hidden="true" className="size-4" />
          </IconButton>
          <IconButton label={tb.skillEdit} onClick={props.onEdit}>
            <Pencil aria-hidden="true" className="size-4" />
          </IconButton>
          <IconButton label={tb.testConnection} disabled={testing || connecting} onClick={props.onTest}>
            {testing ? (
              <LoaderCircle aria-hidden="true" className="size-4 animate-spin" />
            ) : (
              <FlaskConical aria-hidden="true" className="size-4" />
            )}
          </IconButton>
          <IconButton label={connectLabel} disabled={connecting} onClick={props.onToggleConnect}>
            {connecting ? (
              <LoaderCircle aria-hidden="true" className="size-4 animate-spin" />
            ) : connected ? (
              <Unplug aria-hidden="true" className="size-4" />
            ) : (
              <Plug aria-hidden="true" className="size-4" />
            )}
          </IconButton>
          <IconButton label={tb.removeServer} onClick={props.onRemove} className="hover:text-red-600">
            <Trash2 aria-hidden="true" className="size-4" />
          </IconButton>
        </div>
      </div>

      <div role="status" data-status={connecting ? "connecting" : status} className="mt-1 text-sm text-(--tarnix-text-tertiary)">
        {statusText}
      </div>

      {error !== undefined && error !== "" && (
        <div role="alert" data-slot="mcp-server-error" className="mt-3 rounded-lg border border-red-200 bg-red-50 px-3 py-2 text-xs break-words text-red-700">
          {error}
        </div>
      )}

      {testResult !== undefined && (
        <div
          data-slot="mcp-test-result"
          data-success={testResult.success}
          className={cn("mt-3 flex items-center gap-1.5 text-xs break-words", testResult.success ? "text-green-600" : "text-red-600")}
        >
          {testResult.success ? <Check aria-hidden="true" className="size-3.5" /> : <X aria-hidden="true" className="size-3.5" />}
          {testResult.message}
        </div>
      )}

      <div className="mt-4">
        <div className="text-xs font-medium text-(--tarnix-text-tertiary)">{http ? "URL" : "Command"}</div>
        <div data-field={http ? "url" : "command"} className="mt-1 font-mono text-xs break-all text-(--tarnix-text-secondary)">
          {http ? config.url : [config.command ?? "", ...(config.args ?? [])].join(" ")}
        </div>
      </div>
      {http && headerNames.length > 0 && <NameList label="Headers" names={headerNames} />}
      {!http && envNames.length > 0 && <NameList label="Env" names={envNames} />}

      {connected && tools.length > 0 && (
        <div className="mt-4">
          <button
            type="button"
            aria-expanded={toolsOpen}
            onClick={props.onToggleTools}
            className="text-sm font-medium text-(--tarnix-text-primary) hover:text-(--tarnix-clay)"
          >
            {tb.agentTools} ({tools.length})
          </button>
          {toolsOpen && (
            <ul aria-label={tb.agentTools} className="m-0 mt-2 flex list-none flex-col gap-1 p-0">
              {tools.map((tool) => (
                <li key={tool.name} data-tool={tool.name} className="flex min-w-0 gap-2 text-xs">
                  <span className="shrink-0 font-mono text-(--tarnix-text-primary)">{tool.name}</span>
                  {tool.description && <span className="truncate text-(--tarnix-text-tertiary)">{tool.description}</span>}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}

      {logsOpen && <LogView name={config.name} />}
    </section>
  );
}
