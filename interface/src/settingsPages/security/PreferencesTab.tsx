import { useState, type ReactNode } from "react";
import { isUnbuilt } from "../../base/unbuilt";
import { clearBehaviorLog, probeActiveWindow } from "../../behaviour/behaviorSensor";
import { Switch } from "../../components/ui/Switch";
import { Select } from "../../components/ui/Select";
import { useI18n, type LocaleSetting } from "../../i18n";
import { owed } from "../../platform/owedCommands";
import { useSettingsStore } from "../../settings/settingsStore";
import type { CloseAction } from "../../settings/types";
import { useToastStore } from "../../toasts/toastStore";

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex items-center justify-between gap-4 rounded-xl border border-(--tarnix-border) px-4 py-3">
      <span className="text-sm text-(--tarnix-text-primary)">{label}</span>
      {children}
    </label>
  );
}

/**
 * A setting that needs a permission of the system: turning it on first asks
 * the host once (`probe`); a refusal leaves it off and says what to grant.
 */
function ProbedCard({
  slot,
  title,
  description,
  enabled,
  setEnabled,
  probe,
  deniedTitle,
  deniedGuide,
  children,
}: {
  slot: string;
  title: string;
  description: string;
  enabled: boolean;
  setEnabled: (enabled: boolean) => void;
  probe: () => Promise<boolean>;
  deniedTitle: string;
  deniedGuide: string;
  children?: ReactNode;
}) {
  const [probing, setProbing] = useState(false);
  const toggle = async () => {
    if (enabled) {
      setEnabled(false);
      return;
    }
    setProbing(true);
    try {
      if (await probe()) setEnabled(true);
      else useToastStore.getState().addToast({ type: "error", title: deniedTitle, message: deniedGuide });
    } finally {
      setProbing(false);
    }
  };
  return (
    <div data-card={slot} className="flex flex-col gap-2">
      <div className="flex items-start justify-between gap-4 rounded-xl border border-(--tarnix-border) px-4 py-3">
        <div className="flex min-w-0 flex-col gap-0.5">
          <div className="text-sm font-medium text-(--tarnix-text-primary)">{title}</div>
          <div className="text-xs text-(--tarnix-text-tertiary)">{description}</div>
        </div>
        <Switch size="lg" checked={enabled} disabled={probing} onChange={() => void toggle()} />
      </div>
      {children}
    </div>
  );
}

async function probeScreenCapture(): Promise<boolean> {
  try {
    await owed.captureScreen();
    return true;
  } catch {
    return false;
  }
}

function BehaviorSensorCard() {
  const { t } = useI18n();
  const enabled = useSettingsStore((s) => s.behaviorSensorEnabled);
  return (
    <ProbedCard
      slot="behavior-sensor"
      title={t.settings.behaviorSensor}
      description={t.settings.behaviorSensorDesc}
      enabled={enabled}
      setEnabled={(on) => useSettingsStore.getState().setBehaviorSensorEnabled(on)}
      probe={probeActiveWindow}
      deniedTitle={t.settings.behaviorSensorPermissionDenied}
      deniedGuide={t.settings.behaviorSensorPermissionGuide}
    >
      {enabled && (
        <button
          type="button"
          onClick={() => {
            void clearBehaviorLog().then(
              () => useToastStore.getState().addToast({ type: "success", title: t.settings.behaviorSensorCleared }),
              (error: unknown) =>
                useToastStore.getState().addToast({ type: "error", title: t.settings.behaviorSensorClearData, message: String(error) }),
            );
          }}
          className="self-start rounded-md px-3 py-1.5 text-xs text-red-500 hover:bg-red-500/10"
        >
          {t.settings.behaviorSensorClearData}
        </button>
      )}
    </ProbedCard>
  );
}

function ComputerUseCard() {
  const { t } = useI18n();
  const enabled = useSettingsStore((s) => s.computerUseEnabled);
  return (
    <ProbedCard
      slot="computer-use"
      title={t.settings.computerUse}
      description={t.settings.computerUseDesc}
      enabled={enabled}
      setEnabled={(on) => useSettingsStore.getState().setComputerUseEnabled(on)}
      probe={probeScreenCapture}
      deniedTitle={t.settings.computerUsePermissionDenied}
      deniedGuide={t.settings.computerUsePermissionGuide}
    />
  );
}

/** The preferences tab: the language, closing the window, the behaviour sensor and computer use. */
export function PreferencesTab() {
  const { t } = useI18n();
  const language = useSettingsStore((s) => s.language);
  const closeAction = useSettingsStore((s) => s.closeAction);
  // Both cards ask the host for the desktop's windows, which computer use brings.
  const desktopAccess = !isUnbuilt("computerUse");
  return (
    <div data-settings-tab-page="general" className="flex flex-col gap-3">
      <Row label={t.settings.language}>
        <Select<LocaleSetting>
          inline
          slot="language"
          label={t.settings.language}
          value={language}
          options={[
            { id: "system", label: t.settings.followSystem },
            { id: "zh-CN", label: "简体中文" },
            { id: "en-US", label: "English" },
          ]}
          onChange={(value) => useSettingsStore.getState().setLanguage(value)}
        />
      </Row>
      <Row label={t.settings.closeWindowBehavior}>
        <Select<CloseAction>
          inline
          slot="close-action"
          label={t.settings.closeWindowBehavior}
          value={closeAction}
          options={[
            { id: "ask", label: t.settings.closeWindowAsk },
            { id: "minimize", label: t.settings.closeWindowMinimize },
            { id: "quit", label: t.settings.closeWindowQuit },
          ]}
          onChange={(value) => useSettingsStore.getState().setCloseAction(value)}
        />
      </Row>
      {desktopAccess && <BehaviorSensorCard />}
      {desktopAccess && <ComputerUseCard />}
    </div>
  );
}
