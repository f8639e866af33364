import { useMemo } from "react";
import { Check, Circle, Loader2, X } from "lucide-react";
import { useI18n } from "../i18n";
import { cn } from "../base/utils";
import { useExecutionStore } from "../execution/executionStore";
import { useChatStore } from "../chat/store/chatStore";
import { Section } from "./Section";
import { latestExecution, progressItems, type ProgressStatus } from "./progressItems";
import { useLastRunProgress } from "./lastRunProgress";

function StatusMark({ status }: { status: ProgressStatus }) {
  if (status === "completed") return <Check aria-hidden="true" className="size-3.5 rounded-full bg-emerald-500 p-0.5 text-white" />;
  if (status === "running") return <Loader2 aria-hidden="true" className="size-3.5 animate-spin text-blue-500" />;
  if (status === "error") return <X aria-hidden="true" className="size-3.5 text-red-500" />;
  return <Circle aria-hidden="true" className="size-3.5 text-(--tarnix-text-tertiary)" />;
}

export function TaskProgressSection() {
  const { t } = useI18n();
  const conversationId = useChatStore((s) => s.activeConversationId);
  // Only the conversation's latest run: a step of any other run changes nothing here.
  const latest = useExecutionStore((s) => latestExecution(s.executions, conversationId));
  const kept = useLastRunProgress((s) => (conversationId !== null && Object.hasOwn(s.byConversation, conversationId) ? s.byConversation[conversationId] : undefined));
  // The running (or not yet evicted) execution first; once it has left the
  // store, what the conversation's latest run showed last.
  const { items, live } = useMemo(() => {
    if (latest !== null && (kept === undefined || latest.startTime >= kept.startTime)) return progressItems(latest);
    return kept ?? { items: [], live: false };
  }, [latest, kept]);
  const done = items.filter((i) => i.status === "completed").length;
  return (
    <Section slot="panel-progress" title={t.panel.progress} extra={items.length > 0 ? `${done}/${items.length}` : undefined} defaultOpen>
      {items.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-3 text-xs text-(--tarnix-text-tertiary)">
          <span aria-hidden="true" className="tracking-widest">• • •</span>
          <span>{t.panel.progressEmptyHint}</span>
        </div>
      ) : (
        <>
          {live && <p className="mb-1 text-xs text-(--tarnix-text-tertiary)">{t.panel.progressLiveHint}</p>}
          <ol className="m-0 list-none space-y-1 p-0">
            {items.map((item) => (
              <li key={item.key} data-progress-item="" data-status={item.status} className="flex items-center gap-2 text-sm">
                <StatusMark status={item.status} />
                <span
                  className={cn(
                    "min-w-0 flex-1 truncate",
                    item.status === "completed" && "text-(--tarnix-text-tertiary)",
                    item.status === "error" && "text-red-600",
                  )}
                >
                  {item.label}
                </span>
              </li>
            ))}
          </ol>
        </>
      )}
    </Section>
  );
}
