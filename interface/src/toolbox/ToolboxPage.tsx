import { useEffect, useRef, useState, type ComponentType } from "react";
import { Bot, Server, Sparkles } from "lucide-react";
import { cn } from "../base/utils";
import { useChatStore } from "../chat/store/chatStore";
import { useI18n } from "../i18n";
import { useSettingsStore } from "../settings/settingsStore";
import { useToastStore } from "../toasts/toastStore";
import { useDiscoveryStore } from "../skills/discoveryStore";
import { importAgentFolder, importSkillFolder } from "../skills/importFolder";
import { errorMessage } from "../base/errors";
import { usePathChooser } from "../chat/screens/usePathChooser";
import { McpPage } from "./McpPage";
import { SkillsPanel } from "./skills/SkillsPanel";
import { AgentsPanel } from "./agents/AgentsPanel";

/** What the frame hands the skills and agents tabs. */
export interface ToolboxTabProps {
  /** Counts the user's requests for a hand-written entry; the tab opens its editor when it changes to a value above 0. */
  manualCreateTrigger: number;
  /** Leaves for a new conversation whose composer asks Tarnix to write one. */
  onAICreate: () => void;
  onManualCreate: () => void;
  /** Imports a folder the user picks: a skill on the skills tab, an agent on the agents tab. */
  onUploadFile?: () => void;
}

type TabId = "skills" | "agents" | "mcp";

const TABS: { id: TabId; icon: ComponentType<{ className?: string; "aria-hidden"?: boolean | "true" }> }[] = [
  { id: "skills", icon: Sparkles },
  { id: "agents", icon: Bot },
  { id: "mcp", icon: Server },
];

/** The toolbox: a column of tabs and the active tab's content. */
export function ToolboxPage() {
  const { t, plural } = useI18n();
  const activeTab = useSettingsStore((s) => s.activeToolboxTab);
  const [manualCreateTrigger, setManualCreateTrigger] = useState(0);
  const [showAddForm, setShowAddForm] = useState(false);
  const chooser = usePathChooser();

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
    onUploadFile: () => void uploadFolder(activeTab === "agents" ? "agents" : "skills"),
  };

  async function uploadFolder(kind: "skills" | "agents") {
    const toast = useToastStore.getState().addToast;
    try {
      const folder = await chooser.chooseFolder(t.toolbox.uploadFile);
      if (folder === null) return;
      const result = kind === "agents" ? await importAgentFolder(folder, { overwrite: true }) : await importSkillFolder(folder, { overwrite: true });
      if (!result.ok) {
        toast({ type: "error", title: t.toolbox.uploadFailed, message: result.message });
        return;
      }
      await useDiscoveryStore.getState().refresh();
      toast({ type: "success", title: t.toolbox.uploadSuccess, message: plural(t.toolbox.uploadSuccessDetail, result.fileCount, { name: result.name }) });
    } catch (error) {
      console.error("Upload folder failed:", error);
      toast({ type: "error", title: t.toolbox.uploadFailed, message: errorMessage(error) });
    }
  }

  let content = null;
  if (activeTab === "mcp") content = <McpPage showAddForm={showAddForm} onAddFormChange={setShowAddForm} />;
  else if (activeTab === "agents") content = <AgentsPanel {...tabProps} />;
  else if (activeTab === "skills") content = <SkillsPanel {...tabProps} />;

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
      {chooser.field}
    </div>
  );
}
