import { useEffect, useMemo, useState } from "react";
import { ChevronDown, ChevronRight, FilePen, FilePlus, FileText, Loader2, Plug, Terminal } from "lucide-react";
import { useI18n } from "../i18n";
import { useActiveConversation } from "../chat/store/chatStore";
import { connectEnabledMcpServers, useMcpStore } from "../mcp";
import { conversationToolCalls } from "./operatedFiles";
import { fileName } from "./previewKind";
import { Section } from "./Section";
import { activityOf, clippedContent, toolDisplayName, type AccessedFile } from "./activity";

const FILES_SHOWN = 10;

function OperationIcon({ operation }: { operation: AccessedFile["operation"] }) {
  const cls = "size-3.5 shrink-0 text-(--tarnix-text-tertiary)";
  if (operation === "execute") return <Terminal aria-hidden="true" className={cls} />;
  if (operation === "create") return <FilePlus aria-hidden="true" className={cls} />;
  if (operation === "write" || operation === "edit") return <FilePen aria-hidden="true" className={cls} />;
  return <FileText aria-hidden="true" className={cls} />;
}

function AccessedRow({ file }: { file: AccessedFile }) {
  const [open, setOpen] = useState(false);
  const hasContent = file.content !== undefined;
  return (
    <li data-accessed-file={file.path} data-operation={file.operation}>
      <button
        type="button"
        disabled={!hasContent}
        aria-expanded={hasContent ? open : undefined}
        onClick={() => setOpen((o) => !o)}
        title={file.path}
        className="flex w-full items-center gap-2 rounded-md px-1 py-0.5 text-left text-sm enabled:hover:bg-(--tarnix-bg-hover)"
      >
        <OperationIcon operation={file.operation} />
        <span className="min-w-0 flex-1 truncate">{fileName(file.path)}</span>
      </button>
      {open && hasContent && (
        <pre className="m-0 mt-1 max-h-60 overflow-auto rounded-md bg-(--tarnix-bg-muted) p-2 text-xs whitespace-pre-wrap break-words">
          {clippedContent(file.content ?? "")}
        </pre>
      )}
    </li>
  );
}

/** The MCP servers the conversation used that the server store knows, with their state. */
function ConnectorsBlock({ servers }: { servers: readonly string[] }) {
  const { t } = useI18n();
  const entries = useMcpStore((s) => s.servers);
  const loading = useMcpStore((s) => s.isLoading);
  const [open, setOpen] = useState(true);
  const used = servers.filter((name) => Object.prototype.hasOwnProperty.call(entries, name));
  if (used.length === 0) return null;
  const connected = used.filter((name) => entries[name]!.status === "connected").length;
  return (
    <div data-slot="panel-connectors">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="mb-1 flex items-center gap-1 text-xs text-(--tarnix-text-tertiary)"
      >
        {open ? <ChevronDown aria-hidden="true" className="size-3" /> : <ChevronRight aria-hidden="true" className="size-3" />}
        {t.panel.connectors} {connected}/{used.length}
        {loading && <span className="ml-1">{t.panel.refreshing}</span>}
      </button>
      {open && (
        <ul className="m-0 list-none space-y-0.5 p-0">
          {used.map((name) => {
            const entry = entries[name]!;
            return (
              <li key={name} data-connector={name} data-status={entry.status} className="flex items-center gap-2 px-1 text-sm">
                {entry.status === "connecting" ? (
                  <Loader2 aria-hidden="true" className="size-3.5 shrink-0 animate-spin text-amber-500" />
                ) : (
                  <Plug
                    aria-hidden="true"
                    className={entry.status === "connected" ? "size-3.5 shrink-0 text-green-600" : "size-3.5 shrink-0 text-(--tarnix-text-tertiary) opacity-50"}
                  />
                )}
                <span className={entry.status === "connected" ? "min-w-0 flex-1 truncate" : "min-w-0 flex-1 truncate opacity-60"}>{name}</span>
                {entry.status === "connected" && <span className="text-xs text-(--tarnix-text-tertiary)">{entry.tools.length} tools</span>}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

export function ActivityLogSection() {
  const { t, plural } = useI18n();
  // Connects the enabled servers once per page; a later mount does nothing.
  useEffect(() => {
    void connectEnabledMcpServers();
  }, []);
  const conversation = useActiveConversation();
  const messages = conversation?.messages;
  const activity = useMemo(() => activityOf(messages ? conversationToolCalls(messages) : []), [messages]);
  const hasCalls = activity.callCount > 0;
  return (
    <Section slot="panel-activity" title={t.panel.context} extra={hasCalls ? `${activity.callCount} ops` : undefined} defaultOpen={false}>
      {!hasCalls ? (
        <div className="flex flex-col gap-1.5 py-2">
          {[0, 1, 2].map((i) => (
            <span key={i} aria-hidden="true" className="h-2 rounded bg-(--tarnix-bg-muted)" style={{ width: `${90 - i * 20}%` }} />
          ))}
          <p className="text-xs text-(--tarnix-text-tertiary)">{t.panel.contextEmptyHint}</p>
        </div>
      ) : (
        <div className="space-y-2">
          {activity.files.length > 0 && (
            <div>
              <p className="mb-1 text-xs text-(--tarnix-text-tertiary)">{t.panel.accessedFiles}</p>
              <ul className="m-0 list-none space-y-0.5 p-0">
                {activity.files.slice(0, FILES_SHOWN).map((file) => (
                  <AccessedRow key={file.path} file={file} />
                ))}
              </ul>
              {activity.files.length > FILES_SHOWN && (
                <p className="mt-1 text-xs text-(--tarnix-text-tertiary)">
                  {plural(t.panel.moreFiles, activity.files.length - FILES_SHOWN)}
                </p>
              )}
            </div>
          )}
          <div>
            <p className="mb-1 text-xs text-(--tarnix-text-tertiary)">{t.panel.toolUsage}</p>
            <div className="flex flex-wrap gap-1">
              {activity.toolCounts.map(({ name, count }) => (
                <span key={name} data-tool-chip={name} className="rounded-full bg-(--tarnix-bg-muted) px-2 py-0.5 text-xs">
                  {toolDisplayName(name)} x{count}
                </span>
              ))}
            </div>
          </div>
          <ConnectorsBlock servers={activity.servers} />
        </div>
      )}
    </Section>
  );
}
