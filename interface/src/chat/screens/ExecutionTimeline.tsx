import { useEffect, useRef, useState } from "react";
import { ChevronDown, ChevronRight, CircleAlert, CircleCheck, LoaderCircle } from "lucide-react";
import {
  timelineLayout,
  timelineSummary,
  toggledMode,
  withoutTrailingEllipsis,
  type TimelineMode,
  type TimelineStepData,
} from "../timeline";
import { useI18n } from "../../i18n";
import { TimelineStep } from "./TimelineStep";

export interface ExecutionTimelineProps {
  /** Steps built from the tool calls; used when there are no execution steps. */
  steps?: readonly TimelineStepData[];
  /** Live or restored trace steps; preferred when there are any. */
  executionSteps?: readonly TimelineStepData[];
  isActive: boolean;
  onRetry?: () => void;
}

function PulsingDots() {
  return (
    <span data-pulsing-dots="" className="ml-0.5 inline-flex gap-0.5">
      {[0, 1, 2].map((i) => (
        <span key={i} className="size-1 animate-pulse rounded-full bg-current" style={{ animationDelay: `${i * 150}ms` }} />
      ))}
    </span>
  );
}

export function ExecutionTimeline({ steps, executionSteps, isActive, onRetry }: ExecutionTimelineProps) {
  const { t, locale } = useI18n();
  const [mode, setMode] = useState<TimelineMode>(isActive ? "preview" : "collapsed");
  const wasActive = useRef(isActive);
  useEffect(() => {
    if (wasActive.current && !isActive) setMode("collapsed");
    wasActive.current = isActive;
  }, [isActive]);

  const shownSteps = executionSteps && executionSteps.length > 0 ? executionSteps : (steps ?? []);
  if (shownSteps.length === 0) return null;

  const layout = timelineLayout(shownSteps, mode, isActive);
  const summary = timelineSummary(shownSteps, isActive, t, locale);
  const finishedCleanly = layout.allDone && !layout.hasError;
  const open = mode !== "collapsed";

  return (
    <div data-execution-timeline="" data-mode={mode} className="my-2">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setMode((m) => toggledMode(m, layout))}
        className="flex items-center gap-1 text-sm text-(--tarnix-text-secondary) hover:text-(--tarnix-text-primary)"
      >
        <span data-timeline-summary="">{!finishedCleanly && isActive ? withoutTrailingEllipsis(summary) : summary}</span>
        {!finishedCleanly && isActive && <PulsingDots />}
        {open ? <ChevronDown className="size-3.5" /> : <ChevronRight className="size-3.5" />}
      </button>
      {open && (
        <div className="mt-2 pl-1">
          {layout.shown.map((step, i) => (
            <TimelineStep key={step.id} step={step} showConnector={layout.connectors[i] ?? false} />
          ))}
          {layout.moreRow && (
            <button
              type="button"
              onClick={() => setMode(layout.moreRow === "showMore" ? "expanded" : "preview")}
              className="mb-1 ml-6 text-xs text-(--tarnix-text-tertiary) hover:text-(--tarnix-text-secondary)"
            >
              {layout.moreRow === "showMore" ? t.task.showMore : t.task.collapse}
            </button>
          )}
          {layout.footer.done && (
            <div data-timeline-footer="done" className="flex items-center gap-2 text-xs text-(--tarnix-success)">
              <CircleCheck className="size-4" />
              {t.task.done}
            </div>
          )}
          {layout.footer.error && (
            <div data-timeline-footer="error" className="flex items-center gap-2 text-xs text-red-600">
              <CircleAlert className="size-4" />
              {t.task.errorOccurred}
              {onRetry && (
                <button type="button" onClick={onRetry} className="rounded border border-red-200 px-1.5 py-0.5 hover:bg-red-50">
                  {t.task.retryAction}
                </button>
              )}
            </div>
          )}
          {layout.footer.running && (
            <div data-timeline-footer="running" className="flex items-center gap-2 text-xs text-(--tarnix-text-tertiary)">
              <LoaderCircle className="size-4 animate-spin" />
              {t.task.running}
            </div>
          )}
        </div>
      )}
    </div>
  );
}
