import type { ComponentType } from "react";
import {
  BarChart3,
  Bot,
  Brain,
  Info,
  MessageSquareHeart,
  MessagesSquare,
  ShieldCheck,
  SlidersHorizontal,
  Sparkles,
  Stethoscope,
} from "lucide-react";
import { isUnbuilt } from "../base/unbuilt";
import { cn } from "../base/utils";
import { useI18n, type StringTable } from "../i18n";
import { useSettingsStore } from "../settings/settingsStore";
import { AboutPage } from "./about/AboutPage";
import { FeedbackPage } from "./about/FeedbackPage";
import { AiServicesPage } from "./aiServices/AiServicesPage";
import { DiagnosticsPage } from "./diagnostics/DiagnosticsPage";
import { PersonalMemoryPage } from "./memory/PersonalMemoryPage";
import { PreferencesTab } from "./security/PreferencesTab";
import { SecurityTab } from "./security/SecurityTab";
import { SoulEditor } from "./soul/SoulEditor";
import { UsagePage } from "./usage/UsagePage";

type Page = ComponentType<Record<string, never>>;

/** Pages of parts this build does not include yet; their tabs stay hidden. */
const Absent: Page = () => null;

export interface SystemTab {
  id: string;
  label: (t: StringTable) => string;
  icon: ComponentType<{ className?: string }>;
  page: Page;
  /** The part the page belongs to, when this build may not include it. */
  part?: string;
}

/** The tabs of the system settings, in display order. */
export const SYSTEM_TABS: readonly SystemTab[] = [
  { id: "usage", label: (t) => t.usage.title, icon: BarChart3, page: UsagePage },
  { id: "ai-services", label: (t) => t.settings.aiServices, icon: Bot, page: AiServicesPage },
  { id: "im-channels", label: (t) => t.imChannel.title, icon: MessagesSquare, page: Absent, part: "im" },
  { id: "personal-memory", label: (t) => t.sidebar.personalMemory, icon: Brain, page: PersonalMemoryPage },
  { id: "soul", label: (t) => t.soul.title, icon: Sparkles, page: SoulEditor },
  { id: "sandbox", label: (t) => t.settings.sandbox, icon: ShieldCheck, page: SecurityTab },
  { id: "general", label: (t) => t.settings.general, icon: SlidersHorizontal, page: PreferencesTab },
  { id: "diagnostic", label: (t) => t.diagnostic.title, icon: Stethoscope, page: DiagnosticsPage },
  { id: "feedback", label: (t) => t.about.feedback, icon: MessageSquareHeart, page: FeedbackPage },
  { id: "about", label: (t) => t.common.version, icon: Info, page: AboutPage },
];

/** The tabs this build shows. */
export function visibleSystemTabs(): SystemTab[] {
  return SYSTEM_TABS.filter((tab) => tab.part === undefined || !isUnbuilt(tab.part));
}

/** The tab whose page shows for `id`: any id not shown here shows the preferences. */
export function shownSystemTab(id: string): SystemTab {
  const visible = visibleSystemTabs();
  return visible.find((tab) => tab.id === id) ?? visible.find((tab) => tab.id === "general")!;
}

/** The settings screen: the column of tabs on the left, the chosen tab's page on the right. */
export function SystemSettingsView() {
  const { t } = useI18n();
  const activeSystemTab = useSettingsStore((s) => s.activeSystemTab);
  const shown = shownSystemTab(activeSystemTab);
  const Page = shown.page;

  return (
    <div data-settings-view="" className="flex min-h-0 w-full flex-1">
      <nav
        aria-label={t.settings.title}
        className="flex w-[200px] shrink-0 flex-col gap-0.5 overflow-y-auto border-r border-(--tarnix-border) px-2 py-3"
      >
        {visibleSystemTabs().map((tab) => {
          const Icon = tab.icon;
          const active = tab.id === shown.id;
          return (
            <button
              key={tab.id}
              type="button"
              data-settings-tab={tab.id}
              aria-current={active ? "page" : undefined}
              onClick={() => useSettingsStore.getState().setActiveSystemTab(tab.id)}
              className={cn(
                "flex items-center gap-2 rounded-md px-3 py-2 text-left text-sm transition-colors",
                active
                  ? "bg-(--tarnix-clay-bg) font-medium text-(--tarnix-clay)"
                  : "text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover) hover:text-(--tarnix-text-primary)",
              )}
            >
              <Icon className="size-4 shrink-0" />
              <span className="truncate">{tab.label(t)}</span>
            </button>
          );
        })}
      </nav>
      <section data-settings-page={shown.id} className="min-h-0 min-w-0 flex-1 overflow-y-auto">
        <div className="mx-auto w-full max-w-3xl px-8 py-6">
          <Page />
        </div>
      </section>
    </div>
  );
}
