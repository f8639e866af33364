import { useSyncExternalStore } from "react";
import { Bot, CircleAlert, CircleCheck, LoaderCircle, Square } from "lucide-react";
import { callCardService, peekCardService } from "../cardServices";
import { callService } from "../store/services";
import { backgroundAgentDetail, type BackgroundAgentTask } from "../statusBars";
import type { Conversation } from "../store/types";
import { useI18n } from "../../i18n";

const subscribe = (listener: () => void) => peekCardService("subscribeBackgroundAgents")?.(listener) ?? (() => {});
const version = () => peekCardService("getBackgroundAgentsVersion")?.() ?? 0;

export interface BackgroundAgentsBarProps {
  conversation: Pick<Conversation, "id">;
}

function stop(task: BackgroundAgentTask): void {
  callService("abortSubagent", "stopping a background agent", (abort) => abort(task.subagentId));
  callCardService("removeBackgroundAgent", "removing a stopped background agent", (remove) => remove(task.taskId));
}

export function BackgroundAgentsBar({ conversation }: BackgroundAgentsBarProps) {
  const { t } = useI18n();
  // The registry's version changes with every change of its tasks.
  useSyncExternalStore(subscribe, version);
  const tasks = (peekCardService("listBackgroundAgents")?.() ?? []).filter((task) => task.conversationId === conversation.id);
  if (tasks.length === 0) return null;

  const now = Date.now();
  return (
    <div data-background-agents="" className="flex flex-wrap gap-1.5">
      {tasks.map((task) => (
        <div
          key={task.taskId}
          data-background-agent={task.taskId}
          data-status={task.status}
          className="flex items-center gap-1.5 rounded-full border border-(--tarnix-border-subtle) bg-(--tarnix-bg-card) px-2 py-0.5 text-xs"
        >
          {task.status === "running" ? (
            <LoaderCircle className="size-3 animate-spin text-(--tarnix-text-tertiary)" />
          ) : task.status === "completed" ? (
            <CircleCheck className="size-3 text-(--tarnix-success)" />
          ) : (
            <CircleAlert className="size-3 text-red-600" />
          )}
          <Bot className="size-3 text-(--tarnix-text-secondary)" />
          <span className="font-medium">{task.agentName}</span>
          <span data-agent-detail="" className="text-(--tarnix-text-tertiary)">
            {backgroundAgentDetail(task, now)}
          </span>
          {task.status === "running" && (
            <button type="button" title={t.chat.stop} aria-label={t.chat.stop} onClick={() => stop(task)} className="rounded p-0.5 hover:bg-(--tarnix-bg-hover)">
              <Square className="size-2.5 fill-current" />
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
