import { useSyncExternalStore } from "react";
import { CalendarClock, Zap } from "lucide-react";
import { followStore, peekCardService } from "../cardServices";
import type { Conversation } from "../store/types";
import { useI18n } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";

const schedules = followStore("useScheduleStore");
const triggers = followStore("useTriggerStore");

export interface TaskOriginChipProps {
  conversation: Pick<Conversation, "scheduledTaskId" | "triggerId">;
}

export function TaskOriginChip({ conversation }: TaskOriginChipProps) {
  const { t } = useI18n();
  const scheduleState = useSyncExternalStore(schedules.subscribe, schedules.getSnapshot);
  const triggerState = useSyncExternalStore(triggers.subscribe, triggers.getSnapshot);
  const { scheduledTaskId, triggerId } = conversation;

  let origin: { name: string; kind: string; open: () => void; fromTrigger: boolean } | null = null;
  if (scheduledTaskId) {
    const task = scheduleState?.tasks && Object.hasOwn(scheduleState.tasks, scheduledTaskId) ? scheduleState.tasks[scheduledTaskId] : undefined;
    if (task) {
      origin = {
        name: task.name,
        kind: t.chat.fromScheduledTask,
        fromTrigger: false,
        open: () => {
          peekCardService("useScheduleStore")?.getState().setSelectedTaskId(scheduledTaskId);
          useSettingsStore.getState().openAutomation("schedule");
        },
      };
    }
  } else if (triggerId) {
    const trigger = triggerState?.triggers && Object.hasOwn(triggerState.triggers, triggerId) ? triggerState.triggers[triggerId] : undefined;
    if (trigger) {
      origin = {
        name: trigger.name,
        kind: t.chat.fromTrigger,
        fromTrigger: true,
        open: () => {
          peekCardService("useTriggerStore")?.getState().setSelectedTriggerId(triggerId);
          useSettingsStore.getState().openAutomation("trigger");
        },
      };
    }
  }
  if (!origin) return null;

  const Icon = origin.fromTrigger ? Zap : CalendarClock;
  return (
    <button
      type="button"
      data-task-origin=""
      onClick={origin.open}
      className="inline-flex items-center gap-1.5 rounded-full border border-(--tarnix-border-subtle) bg-(--tarnix-bg-card) px-2.5 py-0.5 text-xs hover:bg-(--tarnix-bg-hover)"
    >
      <Icon className="size-3 text-(--tarnix-text-secondary)" />
      <span className="font-medium">{origin.name}</span>
      <span className="text-(--tarnix-text-tertiary)">·</span>
      <span className="text-(--tarnix-text-secondary)">{origin.kind}</span>
    </button>
  );
}
