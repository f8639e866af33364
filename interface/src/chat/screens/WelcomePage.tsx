import { useState, type ComponentType } from "react";
import { BarChart3, Clock, FolderOpen, Globe, PenLine } from "lucide-react";
import { useChatStore } from "../store/chatStore";
import { needsProviderSetup, SCENARIOS, scenarioPromptKeys, scenarioPromptText, type ScenarioId } from "../welcome";
import { useI18n } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import { cn } from "../../base/utils";
import { AVATAR_LOGO_DATA_URL } from "../../components/avatarLogo";
import { Button } from "../../components/ui/Button";
import { Composer } from "./Composer";

const SCENARIO_ICONS: Record<ScenarioId, ComponentType<{ className?: string }>> = {
  office: FolderOpen,
  data: BarChart3,
  content: PenLine,
  web: Globe,
  schedule: Clock,
};

function SetupCard() {
  const { t } = useI18n();
  return (
    <div className="flex w-full max-w-xl flex-col items-center gap-2 rounded-xl border border-(--tarnix-clay-ring) bg-(--tarnix-clay-bg) px-5 py-4 text-center" data-setup-card="">
      <div className="text-sm font-semibold text-(--tarnix-text-primary)">{t.chat.setupRequired}</div>
      <div className="text-xs text-(--tarnix-text-secondary)">{t.chat.setupRequiredDesc}</div>
      <Button size="sm" onClick={() => useSettingsStore.getState().openSystemSettings("ai-services")}>
        {t.chat.setupButton}
      </Button>
    </div>
  );
}

function ScenarioPrompts({ chosen, onChoose }: { chosen: ScenarioId | null; onChoose: (id: ScenarioId | null) => void }) {
  const { t } = useI18n();
  return (
    <div className="flex w-full max-w-2xl flex-col gap-3" data-scenario-prompts="">
      <div className="flex flex-wrap justify-center gap-2">
        {SCENARIOS.map((id) => {
          const Icon = SCENARIO_ICONS[id];
          return (
            <button
              key={id}
              type="button"
              aria-pressed={chosen === id}
              onClick={() => onChoose(chosen === id ? null : id)}
              className={cn(
                "flex items-center gap-1.5 rounded-full border px-3 py-1.5 text-xs transition-colors",
                chosen === id
                  ? "border-(--tarnix-clay) bg-(--tarnix-clay-bg) text-(--tarnix-clay)"
                  : "border-(--tarnix-border) text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)",
              )}
            >
              <Icon className="size-3.5" />
              {t.chat.scenarios[id]}
            </button>
          );
        })}
      </div>
      <div className="flex items-center gap-3 text-xs text-(--tarnix-text-placeholder)">
        <span className="h-px flex-1 bg-(--tarnix-border-subtle)" />
        {t.chat.trySaying}
        <span className="h-px flex-1 bg-(--tarnix-border-subtle)" />
      </div>
      <div className="grid grid-cols-1 gap-2 sm:grid-cols-2">
        {scenarioPromptKeys(chosen).map((key) => (
          <button
            key={key}
            type="button"
            onClick={() => useChatStore.getState().setPendingInput(scenarioPromptText(t, key))}
            className="rounded-lg border border-(--tarnix-border-subtle) px-3 py-2 text-left text-xs text-(--tarnix-text-secondary) transition-colors hover:bg-(--tarnix-bg-hover)"
          >
            "{t.chat.scenarioPrompts[key]}"
          </button>
        ))}
      </div>
    </div>
  );
}

/** The page of a new chat: greeting, the key setup hint when needed, the composer and prompt ideas. */
export function WelcomePage({ onSend }: { onSend: Parameters<typeof Composer>[0]["onSend"] }) {
  const { t } = useI18n();
  const providers = useSettingsStore((s) => s.providers);
  const [scenario, setScenario] = useState<ScenarioId | null>(null);
  const [hasInput, setHasInput] = useState(false);
  const placeholder = scenario ? t.chat.scenarioPlaceholders[`${scenario}Placeholder`] : undefined;

  return (
    <div className="flex h-full flex-col items-center overflow-y-auto px-6 pt-[12vh] pb-8" data-chat-view="welcome">
      <div className="flex w-full max-w-2xl flex-col items-center gap-5">
        <img src={AVATAR_LOGO_DATA_URL} alt="Tarnix" className="size-16" />
        <div className="flex flex-col items-center gap-1.5 text-center">
          <h1 className="text-2xl font-semibold text-(--tarnix-text-primary)">{t.chat.welcomeTitle}</h1>
          <p className="text-sm text-(--tarnix-text-secondary)">{t.chat.welcomeSubtitle}</p>
        </div>
        {needsProviderSetup(providers) && <SetupCard />}
        <div className="w-full">
          <Composer variant="welcome" onSend={onSend} scenarioPlaceholder={placeholder} onInputChange={setHasInput} />
        </div>
        {!hasInput && <ScenarioPrompts chosen={scenario} onChoose={setScenario} />}
      </div>
    </div>
  );
}
