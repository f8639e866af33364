import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { ChevronDown, ChevronRight, Plus, Search } from "lucide-react";
import {
  mcpManager,
  resolveBrowserBridgeCommand,
  useMcpStore,
  type McpServerConfig,
  type McpServerEntry,
} from "../mcp";
import { cn } from "../base/utils";
import { ConfirmDialog } from "../components/ui/ConfirmDialog";
import { ToolboxSearchField } from "./ToolboxSearchField";
import { IconButton } from "../components/ui/IconButton";
import { useI18n } from "../i18n";
import { createLogger } from "../platform/logger";
import { useSettingsStore } from "../settings/settingsStore";
import { ConfirmServersDialog } from "./ConfirmServersDialog";
import { McpServerDetail, type TestResult } from "./McpServerDetail";
import { McpServerDialog } from "./McpServerDialog";
import { McpTemplateDetail } from "./McpTemplateDetail";
import { EMPTY_FORM, editFieldsOf, type ServerForm } from "./mcpConfigText";
import {
  BROWSER_BRIDGE_TEMPLATE,
  MCP_TEMPLATES,
  TEMPLATE_NAMES,
  argKey,
  envKey,
  missingTemplateValues,
  templateNamed,
  type McpConnectorTemplate,
} from "./mcpTemplates";
import { errorMessage } from "../base/errors";

const log = createLogger("McpPage");

export interface McpPageProps {
  /** Whether the add/edit dialog is open; the toolbox frame keeps it. */
  showAddForm: boolean;
  onAddFormChange: (open: boolean) => void;
}

type Selection = { kind: "server"; name: string } | { kind: "template"; id: string } | null;
type Group = "my" | "examples";
type ExampleRow = { kind: "server"; entry: McpServerEntry } | { kind: "template"; template: McpConnectorTemplate };

function sameSelection(a: Selection, b: Selection): boolean {
  if (a === null || b === null) return a === b;
  if (a.kind === "server") return b.kind === "server" && a.name === b.name;
  return b.kind === "template" && a.id === b.id;
}

function without<V>(map: Record<string, V>, key: string): Record<string, V> {
  if (!(key in map)) return map;
  const next = { ...map };
  delete next[key];
  return next;
}

function StatusDot({ status }: { status: "connecting" | McpServerEntry["status"] | "template" }) {
  return (
    <span
      aria-hidden="true"
      className={cn(
        "size-2 shrink-0 rounded-full",
        status === "connecting" && "animate-pulse bg-amber-500",
        status === "connected" && "bg-green-500",
        status === "error" && "bg-red-500",
        (status === "disconnected" || status === "template") && "bg-(--tarnix-text-muted) opacity-50",
      )}
    />
  );
}

/** The MCP tab: configured servers and connector templates, their details, and the add/edit dialog. */
export function McpPage({ showAddForm, onAddFormChange }: McpPageProps) {
  const { t, format } = useI18n();
  const tb = t.toolbox;
  const servers = useMcpStore((s) => s.servers);
  const query = useSettingsStore((s) => s.toolboxSearchQuery);

  const [selection, setSelection] = useState<Selection>(null);
  const [connectingName, setConnectingName] = useState<string | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [testingName, setTestingName] = useState<string | null>(null);
  const [testResults, setTestResults] = useState<Record<string, TestResult>>({});
  const [toolsOpen, setToolsOpen] = useState(false);
  const [logsOpen, setLogsOpen] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [collapsed, setCollapsed] = useState<ReadonlySet<Group>>(new Set());
  const [editing, setEditing] = useState<{ name: string; form: ServerForm; json: string } | null>(null);
  const [installingId, setInstallingId] = useState<string | null>(null);
  const [templateValues, setTemplateValues] = useState<Record<string, string>>({});
  const [removing, setRemoving] = useState<string | null>(null);
  const [pendingInstall, setPendingInstall] = useState<{ template: McpConnectorTemplate; config: McpServerConfig } | null>(null);

  const q = query.toLowerCase();
  const myServers = useMemo(
    () => Object.values(servers).filter((e) => !TEMPLATE_NAMES.has(e.config.name) && (!q || e.config.name.toLowerCase().includes(q))),
    [servers, q],
  );
  const examples = useMemo<ExampleRow[]>(
    () =>
      MCP_TEMPLATES.filter((tpl) => !q || tpl.name.toLowerCase().includes(q) || tpl.description.toLowerCase().includes(q)).map(
        (template) => {
          const entry = servers[template.name];
          return entry ? { kind: "server", entry } : { kind: "template", template };
        },
      ),
    [servers, q],
  );

  // The selection follows the store and the lists: a removed server gives way
  // to its template, and with nothing selected the first row is.
  let current: Selection = selection;
  if (current?.kind === "server" && !servers[current.name]) {
    current = templateNamed(current.name) ? { kind: "template", id: current.name } : null;
  }
  if (current === null) {
    const first = examples[0];
    if (myServers[0]) current = { kind: "server", name: myServers[0].config.name };
    else if (first) current = first.kind === "server" ? { kind: "server", name: first.entry.config.name } : { kind: "template", id: first.template.id };
  }
  const selectionKey = current === null ? "" : current.kind === "server" ? `s:${current.name}` : `t:${current.id}`;
  useEffect(() => {
    if (!sameSelection(current, selection)) setSelection(current);
  });
  const shownKey = useRef(selectionKey);
  useEffect(() => {
    if (shownKey.current === selectionKey) return;
    shownKey.current = selectionKey;
    setToolsOpen(false);
    setLogsOpen(false);
  }, [selectionKey]);

  const setError = (name: string, error: string | null) =>
    setErrors((all) => (error === null ? without(all, name) : { ...all, [name]: error }));
  const clearTestResult = (name: string) => setTestResults((all) => without(all, name));

  /** Connects (or disconnects) a server on the user's word, showing "connecting" from the start. */
  const connectHere = async (name: string, action: "connect" | "disconnect") => {
    setConnectingName(name);
    setError(name, null);
    try {
      const store = useMcpStore.getState();
      await (action === "disconnect" ? store.disconnectServer(name) : store.connectServer(name));
    } catch (error) {
      setError(name, errorMessage(error));
    } finally {
      setConnectingName((c) => (c === name ? null : c));
    }
  };

  const toggleConnect = (name: string) => {
    clearTestResult(name);
    void connectHere(name, servers[name]?.status === "connected" ? "disconnect" : "connect");
  };

  const test = async (name: string) => {
    const entry = servers[name];
    if (!entry) return;
    setTestingName(name);
    clearTestResult(name);
    setError(name, null);
    let result: TestResult;
    try {
      const answer = await mcpManager.testConnection(entry.config);
      if (answer.success) {
        result = { success: true, message: `${tb.testSuccess} (${answer.toolCount ?? 0} tools)` };
        useMcpStore.getState().clearServerError(name);
      } else {
        result = { success: false, message: answer.error || tb.testFailed };
      }
    } catch (error) {
      result = { success: false, message: errorMessage(error) };
    } finally {
      setTestingName((c) => (c === name ? null : c));
    }
    setTestResults((all) => ({ ...all, [name]: result }));
  };

  const remove = async (name: string) => {
    if (current?.kind === "server" && current.name === name) {
      const index = myServers.findIndex((e) => e.config.name === name);
      const neighbour = index >= 0 ? (myServers[index - 1] ?? myServers[index + 1]) : undefined;
      if (templateNamed(name)) setSelection({ kind: "template", id: name });
      else if (neighbour) setSelection({ kind: "server", name: neighbour.config.name });
      else setSelection(null);
    }
    const store = useMcpStore.getState();
    try {
      await store.disconnectServer(name);
    } catch {
      // Removing goes on whether or not the connection closed cleanly.
    }
    useMcpStore.getState().removeServer(name);
    setError(name, null);
    clearTestResult(name);
  };

  const openAdd = () => {
    setEditing(null);
    onAddFormChange(true);
  };
  const openEdit = (name: string) => {
    const entry = servers[name];
    if (!entry) return;
    setEditing({ name, ...editFieldsOf(entry.config) });
    onAddFormChange(true);
  };
  const closeDialog = () => {
    setEditing(null);
    onAddFormChange(false);
  };

  /** Stores one server from the dialog (added, or merged into the edited one), then connects it. */
  const storeAndConnect = async (config: McpServerConfig): Promise<string | null> => {
    const editingName = editing?.name ?? null;
    const name = editingName ?? config.name;
    if (editingName !== null) {
      try {
        await useMcpStore.getState().disconnectServer(editingName);
      } catch {
        // The edited configuration replaces the old one either way.
      }
      try {
        useMcpStore.getState().updateServer(editingName, { ...config, name: editingName });
      } catch (error) {
        return errorMessage(error);
      }
    } else {
      try {
        useMcpStore.getState().addServer(config);
      } catch (error) {
        return errorMessage(error);
      }
    }
    closeDialog();
    setSelection({ kind: "server", name });
    void connectHere(name, "connect");
    return null;
  };

  const saveJson = async (configs: McpServerConfig[]): Promise<string | null> => {
    if (editing !== null) return storeAndConnect(configs[0]!);
    const store = useMcpStore.getState();
    for (const config of configs) {
      try {
        store.addServer(config);
      } catch (error) {
        return errorMessage(error);
      }
    }
    for (const config of configs) {
      useMcpStore
        .getState()
        .connectServer(config.name)
        .catch((error: unknown) => setError(config.name, errorMessage(error)));
    }
    closeDialog();
    setSelection({ kind: "server", name: configs[0]!.name });
    return null;
  };

  const install = async (template: McpConnectorTemplate) => {
    const missing = missingTemplateValues(template, templateValues);
    if (missing.length > 0) {
      log.warn(`[MCP] Install blocked — missing: ${missing.map((m) => (/^\d+$/.test(m.id) ? m.label : m.id)).join(", ")}`);
      return;
    }
    setInstallingId(template.id);
    try {
      let config: McpServerConfig;
      const http = template.transport === "http" || (template.transport === undefined && Boolean(template.url));
      if (http) {
        config = { name: template.name, url: template.url, enabled: true, origin: "template" };
      } else {
        let command = template.command || "npx";
        let args = [...template.defaultArgs];
        for (const arg of template.configurableArgs) {
          const value = (templateValues[argKey(template, arg.index)] ?? "").trim();
          if (value) args[arg.index] = value;
        }
        if (template.name === BROWSER_BRIDGE_TEMPLATE) {
          const local = await resolveBrowserBridgeCommand();
          if (local) {
            command = local.command;
            args = [...local.args];
          }
        }
        const env: Record<string, string> = {};
        for (const variable of template.requiredEnvVars) {
          const value = (templateValues[envKey(template, variable.name)] ?? "").trim();
          if (value) env[variable.name] = value;
        }
        config = {
          name: template.name,
          command,
          args,
          ...(Object.keys(env).length > 0 && { env }),
          enabled: true,
          ...(template.defaultTimeout !== undefined && { timeout: template.defaultTimeout }),
          origin: "template",
        };
      }
      setPendingInstall({ template, config });
    } catch (error) {
      log.error("Failed to prepare MCP server:", error);
      setInstallingId(null);
    }
  };

  const confirmInstall = async () => {
    if (!pendingInstall) return;
    const { config } = pendingInstall;
    setPendingInstall(null);
    try {
      useMcpStore.getState().addServer(config);
      setSelection({ kind: "server", name: config.name });
      await useMcpStore.getState().connectServer(config.name);
    } catch (error) {
      log.error("Failed to connect MCP server:", error);
    } finally {
      setInstallingId(null);
      setTemplateValues({});
    }
  };

  const toggleGroup = (group: Group) =>
    setCollapsed((all) => {
      const next = new Set(all);
      if (!next.delete(group)) next.add(group);
      return next;
    });

  const statusOf = (entry: McpServerEntry) =>
    connectingName === entry.config.name || entry.status === "connecting" ? "connecting" : entry.status;

  const serverRow = (entry: McpServerEntry) => {
    const name = entry.config.name;
    const selected = current?.kind === "server" && current.name === name;
    const status = statusOf(entry);
    return (
      <li key={`s:${name}`}>
        <button
          type="button"
          data-kind="server"
          data-status={status}
          aria-label={name}
          aria-current={selected ? "true" : undefined}
          onClick={() => setSelection({ kind: "server", name })}
          className={rowClass(selected)}
        >
          <StatusDot status={status} />
          <span className="truncate">{name}</span>
        </button>
      </li>
    );
  };

  const templateRow = (template: McpConnectorTemplate) => {
    const selected = current?.kind === "template" && current.id === template.id;
    return (
      <li key={`t:${template.id}`}>
        <button
          type="button"
          data-kind="template"
          aria-label={template.name}
          aria-current={selected ? "true" : undefined}
          onClick={() => setSelection({ kind: "template", id: template.id })}
          className={rowClass(selected)}
        >
          <StatusDot status="template" />
          <span className="truncate">{template.name}</span>
        </button>
      </li>
    );
  };

  const group = (id: Group, label: string, rows: ReactNode[]) =>
    rows.length > 0 && (
      <div key={id} data-group={id} className="mb-2">
        <button
          type="button"
          aria-expanded={!collapsed.has(id)}
          onClick={() => toggleGroup(id)}
          className="flex w-full items-center gap-1 px-2 py-1 text-left text-xs font-medium text-(--tarnix-text-tertiary) hover:text-(--tarnix-text-primary)"
        >
          {collapsed.has(id) ? <ChevronRight aria-hidden="true" className="size-3" /> : <ChevronDown aria-hidden="true" className="size-3" />}
          {label}
        </button>
        {!collapsed.has(id) && (
          <ul aria-label={label} className="m-0 flex list-none flex-col gap-0.5 p-0">
            {rows}
          </ul>
        )}
      </div>
    );

  const myRows = myServers.map(serverRow);
  const exampleRows = examples.map((row) => (row.kind === "server" ? serverRow(row.entry) : templateRow(row.template)));

  let detail: ReactNode = (
    <p className="p-6 text-sm text-(--tarnix-text-tertiary)">{tb.noServersConnected}</p>
  );
  const selectedEntry = current?.kind === "server" ? servers[current.name] : undefined;
  if (selectedEntry) {
    const entry = selectedEntry;
    const name = entry.config.name;
    detail = (
      <McpServerDetail
        key={name}
        entry={entry}
        connecting={connectingName === name || entry.status === "connecting"}
        testing={testingName === name}
        pageError={errors[name]}
        testResult={testResults[name]}
        toolsOpen={toolsOpen}
        logsOpen={logsOpen}
        onToggleTools={() => setToolsOpen((open) => !open)}
        onToggleLogs={() => setLogsOpen((open) => !open)}
        onEdit={() => openEdit(name)}
        onTest={() => void test(name)}
        onToggleConnect={() => toggleConnect(name)}
        onRemove={() => setRemoving(name)}
      />
    );
  } else if (current?.kind === "template") {
    const template = templateNamed(current.id);
    if (template) {
      detail = (
        <McpTemplateDetail
          key={template.id}
          template={template}
          values={templateValues}
          installing={installingId === template.id}
          onValueChange={(key, value) => setTemplateValues((all) => ({ ...all, [key]: value }))}
          onInstall={() => void install(template)}
        />
      );
    }
  }

  return (
    <div data-slot="mcp-page" className="flex h-full min-h-0">
      <div className="flex w-[340px] shrink-0 flex-col border-r border-(--tarnix-border-subtle)">
        <div className="flex h-12 shrink-0 items-center gap-2 px-4">
          {searchOpen ? (
            <>
              <ToolboxSearchField onClose={() => setSearchOpen(false)} />
            </>
          ) : (
            <>
              <h2 className="m-0 flex-1 text-sm font-semibold text-(--tarnix-text-primary)">{tb.mcp}</h2>
              <IconButton label={t.common.search} onClick={() => setSearchOpen(true)}>
                <Search aria-hidden="true" className="size-4" />
              </IconButton>
              <IconButton label={tb.addCustomServer} onClick={openAdd}>
                <Plus aria-hidden="true" className="size-4" />
              </IconButton>
            </>
          )}
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-4">
          {myRows.length === 0 && exampleRows.length === 0 ? (
            <p className="px-2 text-sm text-(--tarnix-text-tertiary)">{tb.noServersConnected}</p>
          ) : (
            <>
              {group("my", tb.myServers, myRows)}
              {group("examples", tb.exampleServers, exampleRows)}
            </>
          )}
        </div>
      </div>
      <div className="min-w-0 flex-1 overflow-y-auto">{detail}</div>

      {showAddForm && (
        <McpServerDialog
          key={editing?.name ?? "new"}
          editingName={editing?.name ?? null}
          initialForm={editing?.form ?? EMPTY_FORM}
          initialJson={editing?.json ?? ""}
          onClose={closeDialog}
          onSaveForm={storeAndConnect}
          onSaveJson={saveJson}
        />
      )}
      <ConfirmDialog
        open={removing !== null}
        title={tb.removeServerTitle}
        message={format(tb.removeServerMessage, { name: removing ?? "" })}
        confirmText={tb.removeServer}
        cancelText={t.common.cancel}
        variant="danger"
        onCancel={() => setRemoving(null)}
        onConfirm={() => {
          const name = removing;
          setRemoving(null);
          if (name !== null) void remove(name);
        }}
      />
      {pendingInstall !== null && (
        <ConfirmServersDialog
          configs={[pendingInstall.config]}
          onConfirm={() => void confirmInstall()}
          onCancel={() => {
            setPendingInstall(null);
            setInstallingId(null);
          }}
        />
      )}
    </div>
  );
}

function rowClass(selected: boolean): string {
  return cn(
    "flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left text-sm transition-colors",
    selected ? "bg-(--tarnix-bg-active) text-(--tarnix-text-primary)" : "text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)",
  );
}
