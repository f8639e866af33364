import { useEffect, useRef, useState, type ComponentType } from "react";
import { Bot, Server, Sparkles } from "lucide-react";
import { cn } from "../base/utils";
import { useChatStore } from "../chat/store/chatStore";
import { useI18n } from "../i18n";
import { useSettingsStore } from "../settings/settingsStore";
import { McpPage } from "./McpPage";

/** What the frame hands the skills and agents tabs. */
export interface ToolboxTabProps {
  /** Counts the user's requests for a hand-written entry; the tab opens its editor when it changes to a value above 0. */
  manualCreateTrigger: number;
  /** Leaves for a new conversation whose composer asks Tarnix to write one. */
  onAICreate: () => void;
  onManualCreate: () => void;
}

/** The skills and agents tabs until their panels are there. */
function EmptyTab({ tab }: ToolboxTabProps & { tab: string }) {
  return <div data-slot="toolbox-empty-tab" data-tab={tab} className="h-full" />;
}

type TabId = "skills" | "agents" | "mcp";

const TABS: { id: TabId; icon: ComponentType<{ className?: string; "aria-hidden"?: boolean | "true" }> }[] = [
  { id: "skills", icon: Sparkles },
  { id: "agents", icon: Bot },
  { id: "mcp", icon: Server },
];

/** The toolbox: a column of tabs and the active tab's content. */
export function ToolboxPage() {
  const { t } = useI18n();
  const activeTab = useSettingsStore((s) => s.activeToolboxTab);
  const [manualCreateTrigger, setManualCreateTrigger] = useState(0);
  const [showAddForm, setShowAddForm] = useState(false);

  // A new tab starts afresh; the tab the toolbox opened on keeps the search it was opened with.
  const shownTab = useRef(activeTab);
  useEffect(() => {
    if (shownTab.current === activeTab) return;
    shownTab.current = activeTab;
    setManualCreateTrigger(0);
    setShowAddForm(false);
    useSettingsStore.getState().setToolboxSearchQuery("");
  }, [activeTab]);

  const tabProps: ToolboxTabProps = {
    manualCreateTrigger,
    onAICreate: () => {
      const chat = useChatStore.getState();
      chat.startNewConversation();
      chat.setPendingInput(activeTab === "agents" ? t.toolbox.aiCreateAgentPrompt : t.toolbox.aiCreateSkillPrompt);
      useSettingsStore.getState().closeToolbox();
    },
    onManualCreate: () => setManualCreateTrigger((n) => n + 1),
  };

  let content = null;
  if (activeTab === "mcp") content = <McpPage showAddForm={showAddForm} onAddFormChange={setShowAddForm} />;
  else if (activeTab === "skills" || activeTab === "agents") content = <EmptyTab tab={activeTab} {...tabProps} />;

  return (
    <div data-slot="toolbox-page" className="flex h-full min-h-0">
      <nav aria-label={t.sidebar.toolbox} className="flex w-[200px] shrink-0 flex-col gap-0.5 border-r border-(--tarnix-border-subtle) p-2">
        {TABS.map(({ id, icon: Icon }) => {
          const active = activeTab === id;
          return (
            <button
              key={id}
              type="button"
              data-tab={id}
              aria-current={active ? "page" : undefined}
              onClick={() => useSettingsStore.getState().setActiveToolboxTab(id)}
              className={cn(
                "flex h-9 items-center gap-2 rounded-lg px-3 text-left text-sm transition-colors",
                active
                  ? "bg-(--tarnix-bg-active) font-medium text-(--tarnix-text-primary)"
                  : "text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)",
              )}
            >
              <Icon aria-hidden="true" className="size-4" />
              {t.toolbox[id]}
            </button>
          );
        })}
      </nav>
      <div className="min-w-0 flex-1">{content}</div>
    </div>
  );
}
