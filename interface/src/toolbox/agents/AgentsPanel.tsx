import { useEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { ChevronDown, ChevronRight, MoreHorizontal, Plus, Search } from "lucide-react";
import { cn } from "../../base/utils";
import { useChatStore } from "../../chat/store/chatStore";
import { MarkdownView } from "../../chat/screens/MarkdownView";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { ToolboxSearchField } from "../ToolboxSearchField";
import { IconButton } from "../../components/ui/IconButton";
import { Switch } from "../../components/ui/Switch";
import { useI18n } from "../../i18n";
import { remove } from "../../platform/fs";
import { basename, dirname } from "../../platform/paths";
import { createLogger } from "../../platform/logger";
import { useSettingsStore } from "../../settings/settingsStore";
import { agentLoader } from "../../skills/agentLoader";
import { useDiscoveryStore } from "../../skills/discoveryStore";
import type { AgentDefinition } from "../../skills/types";
import type { ToolboxTabProps } from "../ToolboxPage";
import { AgentAvatar } from "./AgentAvatar";
import { AgentEditor } from "./AgentEditor";
import { DEFAULT_AGENT_NAME, agentDisplayName, hasRemovableFolder, isBuiltinAgent } from "./agentsModel";

const log = createLogger("AgentsPanel");

export type AgentsPanelProps = ToolboxTabProps;

type Group = "my" | "system";
type EditorTarget = null | "new" | AgentDefinition;

/** The agent selected when none is: the first user agent, else the first listed built-in, else the first. */
function defaultSelection(agents: readonly AgentDefinition[]): string | null {
  const pick = agents.find((a) => !isBuiltinAgent(a)) ?? agents.find((a) => a.name !== DEFAULT_AGENT_NAME) ?? agents[0];
  return pick?.name ?? null;
}

function matches(agent: AgentDefinition, query: string): boolean {
  const q = query.toLowerCase();
  return agent.name.toLowerCase().includes(q) || agent.description.toLowerCase().includes(q);
}

const menuClass = "absolute right-0 z-20 mt-1 min-w-[160px] rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-base) py-1 shadow-lg";
const menuItemClass = "block w-full px-3 py-1.5 text-left text-sm text-(--tarnix-text-primary) hover:bg-(--tarnix-bg-hover)";

/** The agents tab: the discovered agents, one agent's detail, and the editor that replaces the tab while open. */
export function AgentsPanel({ manualCreateTrigger, onAICreate, onManualCreate, onUploadFile }: AgentsPanelProps) {
  const { t, format } = useI18n();
  const tb = t.toolbox;
  const discovered = useDiscoveryStore((s) => s.agents);
  const query = useSettingsStore((s) => s.toolboxSearchQuery);
  const disabledAgents = useSettingsStore((s) => s.disabledAgents);

  const agents = useMemo(
    () => discovered.map((a) => agentLoader.getAgent(a.name)).filter((a): a is AgentDefinition => a !== undefined),
    [discovered],
  );
  const [selected, setSelected] = useState<string | null>(null);
  const [editor, setEditor] = useState<EditorTarget>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const [addOpen, setAddOpen] = useState(false);
  const [collapsed, setCollapsed] = useState<ReadonlySet<Group>>(new Set());
  const [searchOpen, setSearchOpen] = useState(false);
  const [promptView, setPromptView] = useState<"preview" | "source">("preview");
  const [uninstalling, setUninstalling] = useState<AgentDefinition | null>(null);

  useEffect(() => {
    // Only a change of the list picks again: after an uninstall that left
    // nothing to select, the next discovery does.
    if (selected === null) setSelected(defaultSelection(agents));
  }, [agents]); // eslint-disable-line react-hooks/exhaustive-deps

  const shownTrigger = useRef(manualCreateTrigger);
  useEffect(() => {
    if (shownTrigger.current === manualCreateTrigger) return;
    shownTrigger.current = manualCreateTrigger;
    if (manualCreateTrigger > 0) setEditor("new");
  }, [manualCreateTrigger]);

  const shown = agents.filter((a) => matches(a, query));
  const mine = shown.filter((a) => !isBuiltinAgent(a));
  const system = shown.filter((a) => isBuiltinAgent(a) && a.name !== DEFAULT_AGENT_NAME);
  const current = agents.find((a) => a.name === selected) ?? null;

  const closeMenus = () => {
    setMenuFor(null);
    setAddOpen(false);
  };
  const toggleGroup = (group: Group) =>
    setCollapsed((all) => {
      const next = new Set(all);
      if (!next.delete(group)) next.add(group);
      return next;
    });

  const tryInChat = (agent: AgentDefinition) => {
    const chat = useChatStore.getState();
    chat.startNewConversation();
    chat.setPendingInput(`@${agent.name} `);
    useSettingsStore.getState().closeToolbox();
  };

  const uninstall = async (agent: AgentDefinition) => {
    if (!hasRemovableFolder(agent) || basename(agent.filePath) !== "AGENT.md") return;
    try {
      await remove(dirname(agent.filePath), { recursive: true });
      if (selected === agent.name) {
        const index = mine.findIndex((a) => a.name === agent.name);
        const neighbour = index >= 0 ? (mine[index - 1] ?? mine[index + 1]) : undefined;
        setSelected(neighbour?.name ?? null);
      }
      await useDiscoveryStore.getState().refresh();
    } catch (error) {
      log.error("Failed to delete agent:", error);
    }
  };

  if (editor !== null) {
    return (
      <AgentEditor
        key={editor === "new" ? "new" : editor.name}
        agent={editor === "new" ? null : editor}
        onClose={() => setEditor(null)}
        onSave={async () => {
          await useDiscoveryStore.getState().refresh();
          setEditor(null);
        }}
      />
    );
  }

  const row = (agent: AgentDefinition) => {
    const isSelected = agent.name === selected;
    const disabled = disabledAgents.includes(agent.name) && agent.name !== DEFAULT_AGENT_NAME;
    return (
      <li key={agent.name}>
        <button
          type="button"
          data-slot="agent-row"
          data-agent-name={agent.name}
          data-disabled={disabled || undefined}
          aria-current={isSelected ? "true" : undefined}
          onClick={() => setSelected(agent.name)}
          className={cn(
            "flex w-full items-center gap-2 rounded-lg px-3 py-2 text-left text-sm transition-colors",
            isSelected ? "bg-(--tarnix-bg-active)" : "hover:bg-(--tarnix-bg-hover)",
            disabled ? "text-(--placeholder-foreground)" : isSelected ? "text-(--tarnix-text-primary)" : "text-(--tarnix-text-secondary)",
          )}
        >
          <AgentAvatar agent={agent} size="sm" />
          <span className="truncate">{agentDisplayName(agent)}</span>
        </button>
      </li>
    );
  };

  const group = (id: Group, label: string, members: AgentDefinition[]) =>
    members.length > 0 && (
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
            {members.map(row)}
          </ul>
        )}
      </div>
    );

  const stop = (event: MouseEvent) => event.stopPropagation();
  const addItems: { label: string; action?: () => void }[] = [
    { label: tb.createWithTarnix, action: onAICreate },
    { label: tb.createManually, action: onManualCreate },
    { label: tb.uploadFile, action: onUploadFile },
  ];

  return (
    <div data-slot="agents-panel" className="flex h-full min-h-0" onClick={closeMenus}>
      <div className="flex w-[340px] shrink-0 flex-col border-r border-(--tarnix-border-subtle)">
        <div className="relative flex h-12 shrink-0 items-center gap-2 px-4">
          {searchOpen ? (
            <>
              <ToolboxSearchField onClose={() => setSearchOpen(false)} />
            </>
          ) : (
            <>
              <h2 className="m-0 flex-1 text-sm font-semibold text-(--tarnix-text-primary)">{tb.agents}</h2>
              <IconButton label={t.common.search} onClick={() => setSearchOpen(true)}>
                <Search aria-hidden="true" className="size-4" />
              </IconButton>
              <IconButton
                label={tb.add}
                aria-expanded={addOpen}
                onClick={(e) => {
                  stop(e);
                  setMenuFor(null);
                  setAddOpen((open) => !open);
                }}
              >
                <Plus aria-hidden="true" className="size-4" />
              </IconButton>
              {addOpen && (
                <div role="menu" aria-label={tb.add} className={cn(menuClass, "top-10 right-4")}>
                  {addItems.map(
                    ({ label, action }) =>
                      action && (
                        <button key={label} type="button" role="menuitem" className={menuItemClass} onClick={action}>
                          {label}
                        </button>
                      ),
                  )}
                </div>
              )}
            </>
          )}
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-4">
          {mine.length === 0 && system.length === 0 ? (
            <p className="px-2 text-sm text-(--tarnix-text-tertiary)">{tb.noAgentsFound}</p>
          ) : (
            <>
              {group("my", tb.myAgents, mine)}
              {group("system", tb.exampleAgents, system)}
            </>
          )}
        </div>
      </div>
      <div className="min-w-0 flex-1 overflow-y-auto">
        {current ? (
          <AgentDetail
            agent={current}
            enabled={!disabledAgents.includes(current.name)}
            menuOpen={menuFor === current.name}
            promptView={promptView}
            onPromptView={setPromptView}
            onToggleMenu={(e) => {
              stop(e);
              setAddOpen(false);
              setMenuFor((open) => (open === current.name ? null : current.name));
            }}
            onTryInChat={() => tryInChat(current)}
            onEdit={() => setEditor(current)}
            onUninstall={() => setUninstalling(current)}
          />
        ) : (
          <p className="p-6 text-sm text-(--tarnix-text-tertiary)">{tb.noAgentsFound}</p>
        )}
      </div>
      <ConfirmDialog
        open={uninstalling !== null}
        title={tb.uninstallAgentTitle}
        message={format(tb.uninstallAgentMessage, { name: uninstalling ? agentDisplayName(uninstalling) : "" })}
        confirmText={tb.uninstall}
        cancelText={t.common.cancel}
        variant="danger"
        onCancel={() => setUninstalling(null)}
        onConfirm={() => {
          const agent = uninstalling;
          setUninstalling(null);
          if (agent) void uninstall(agent);
        }}
      />
    </div>
  );
}

interface AgentDetailProps {
  agent: AgentDefinition;
  enabled: boolean;
  menuOpen: boolean;
  promptView: "preview" | "source";
  onPromptView: (view: "preview" | "source") => void;
  onToggleMenu: (event: MouseEvent) => void;
  onTryInChat: () => void;
  onEdit: () => void;
  onUninstall: () => void;
}

function AgentDetail(props: AgentDetailProps) {
  const { agent, enabled, menuOpen, promptView } = props;
  const { t } = useI18n();
  const tb = t.toolbox;
  const isDefault = agent.name === DEFAULT_AGENT_NAME;
  const builtin = isBuiltinAgent(agent);
  const displayName = agentDisplayName(agent);
  const offersMenu = !isDefault && (!builtin || enabled);

  const items: { label: string; action: () => void; danger?: boolean }[] = [];
  if (enabled) items.push({ label: tb.skillTryInChat, action: props.onTryInChat });
  if (!builtin) {
    items.push({ label: tb.agentEdit, action: props.onEdit });
    if (hasRemovableFolder(agent)) items.push({ label: tb.uninstall, action: props.onUninstall, danger: true });
  }

  return (
    <section aria-label={displayName} data-slot="agent-detail" data-agent-name={agent.name} className="p-6">
      <div className="flex items-center gap-3">
        <AgentAvatar agent={agent} size="md" />
        <h2 title={displayName} className="m-0 min-w-0 flex-1 truncate text-lg font-semibold text-(--tarnix-text-primary)">
          {displayName}
        </h2>
        {!isDefault && (
          <div className="relative flex shrink-0 items-center gap-2">
            <Switch checked={enabled} size="md" label={displayName} onChange={() => useSettingsStore.getState().toggleAgentEnabled(agent.name)} />
            {offersMenu && (
              <IconButton label={t.sidebar.more} aria-expanded={menuOpen} onClick={props.onToggleMenu}>
                <MoreHorizontal aria-hidden="true" className="size-4" />
              </IconButton>
            )}
            {offersMenu && menuOpen && (
              <div role="menu" aria-label={t.sidebar.more} className={cn(menuClass, "top-8")}>
                {items.map((item) => (
                  <button
                    key={item.label}
                    type="button"
                    role="menuitem"
                    onClick={item.action}
                    className={cn(menuItemClass, item.danger && "text-red-600")}
                  >
                    {item.label}
                  </button>
                ))}
              </div>
            )}
          </div>
        )}
      </div>

      <div className="mt-4 text-xs text-(--tarnix-text-tertiary)">
        {tb.skillAddedBy} <span className="text-(--tarnix-text-secondary)">{builtin ? "System" : "User"}</span>
      </div>

      <div className="mt-4">
        <div className="text-xs font-medium text-(--tarnix-text-tertiary)">Description</div>
        <p className="mt-1 mb-0 text-sm text-(--tarnix-text-secondary)">{agent.description}</p>
      </div>

      {agent.systemPrompt !== "" && !isDefault && <PromptBox prompt={agent.systemPrompt} view={promptView} onView={props.onPromptView} />}
    </section>
  );
}

function PromptBox({ prompt, view, onView }: { prompt: string; view: "preview" | "source"; onView: (view: "preview" | "source") => void }) {
  const button = (id: "preview" | "source", title: string): ReactNode => (
    <button
      type="button"
      title={title}
      aria-pressed={view === id}
      onClick={() => onView(id)}
      className={cn(
        "rounded-md px-2 py-0.5 text-xs",
        view === id ? "bg-(--tarnix-bg-active) text-(--tarnix-text-primary)" : "text-(--tarnix-text-tertiary) hover:text-(--tarnix-text-primary)",
      )}
    >
      {title}
    </button>
  );
  return (
    <div data-slot="agent-prompt" className="mt-4 rounded-lg border border-(--tarnix-border)">
      <div className="flex justify-end gap-1 border-b border-(--tarnix-border-subtle) px-2 py-1">
        {button("preview", "Preview")}
        {button("source", "Source")}
      </div>
      <div className="max-h-[480px] overflow-y-auto px-4 py-3">
        {view === "preview" ? (
          <MarkdownView content={prompt} />
        ) : (
          <pre className="m-0 font-mono text-xs whitespace-pre-wrap text-(--tarnix-text-secondary)">{prompt}</pre>
        )}
      </div>
    </div>
  );
}
