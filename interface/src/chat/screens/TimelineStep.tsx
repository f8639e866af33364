import { useEffect, useRef, useState, type ComponentType } from "react";
import {
  Bot,
  Brain,
  ChevronDown,
  ChevronRight,
  CircleAlert,
  FilePen,
  FilePlus,
  FileText,
  FolderOpen,
  LoaderCircle,
  Monitor,
  Plug,
  Search,
  Sparkles,
  Terminal,
  Wrench,
} from "lucide-react";
import { resultSizeBadge, stepIconKind, stepTypeLabel, type StepIconKind, type TimelineStepData } from "../timeline";
import { lastPathSegment, summarizeToolResult } from "../toolSteps";
import { useExecutionStore } from "../../execution/executionStore";
import { useI18n } from "../../i18n";
import { cn } from "../../base/utils";
import { DetailBlockView } from "./DetailBlockView";
import { StepIoSection } from "./StepIoSection";

const ICONS: Record<StepIconKind, ComponentType<{ className?: string }>> = {
  spinner: LoaderCircle,
  alert: CircleAlert,
  folder: FolderOpen,
  search: Search,
  system: Monitor,
  thinking: Brain,
  "file-read": FileText,
  "file-write": FilePen,
  "file-create": FilePlus,
  tool: Wrench,
  skill: Sparkles,
  command: Terminal,
  mcp: Plug,
  delegate: Bot,
};

export interface TimelineStepProps {
  step: TimelineStepData;
  /** A line leads down from this step to the next row. */
  showConnector: boolean;
}

const hasKeys = (input: Record<string, unknown> | undefined) => typeof input === "object" && input !== null && Object.keys(input).length > 0;

function ThinkingDetail({ step, label }: { step: TimelineStepData; label: string }) {
  const running = step.status === "running";
  const [open, setOpen] = useState(running);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (running) setOpen(true);
  }, [running]);
  useEffect(() => {
    if (running && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [running, step.detail]);

  if (running) {
    return (
      <div ref={box} data-thinking-live="" className="mt-1 max-h-40 overflow-y-auto text-xs whitespace-pre-wrap text-(--tarnix-text-tertiary)">
        {step.detail}
        <span className="ml-0.5 inline-block h-3 w-1.5 animate-pulse bg-(--tarnix-text-tertiary) align-middle" />
      </div>
    );
  }
  return (
    <div className="mt-1">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex items-center gap-1 text-xs text-(--tarnix-text-tertiary) hover:text-(--tarnix-text-secondary)"
      >
        {open ? <ChevronDown className="size-3" /> : <ChevronRight className="size-3" />}
        {label}
      </button>
      {open && <div className="mt-1 text-xs whitespace-pre-wrap text-(--tarnix-text-tertiary)">{step.detail}</div>}
    </div>
  );
}

export function TimelineStep({ step, showConnector }: TimelineStepProps) {
  const { t, locale, plural } = useI18n();
  const Icon = ICONS[stepIconKind(step)] ?? Wrench;
  const typeLabel = stepTypeLabel(step.type, t.task);
  const isThinking = step.type === "thinking";
  const completed = step.status === "completed";
  const blocks = step.detailBlocks ?? [];

  const label =
    isThinking && completed && typeof step.duration === "number"
      ? plural(t.task.thoughtFor, Math.round(step.duration), { seconds: Math.round(step.duration) })
      : step.label;
  const badge = resultSizeBadge(step);

  let resultLine: string | null = null;
  if (completed) {
    if (step.completionMessage) resultLine = step.completionMessage;
    else if (step.toolName && step.toolInput && typeof step.toolResult === "string") {
      resultLine = summarizeToolResult(step.toolName, step.toolInput, step.toolResult, locale);
    }
  }

  const thinkingDetail = isThinking && typeof step.detail === "string" && step.detail !== "";
  const ioSections = completed && !isThinking && blocks.length === 0 && (hasKeys(step.toolInput) || typeof step.toolResult === "string");
  const detailLine =
    step.detail && !thinkingDetail && resultLine === null && typeLabel === null && blocks.length === 0 ? lastPathSegment(step.detail) : null;

  const toggleBlock = (blockId: string) => {
    if (step.executionId) useExecutionStore.getState().toggleDetailExpanded(step.executionId, step.id, blockId);
  };

  const children = step.type === "delegate" ? (step.childSteps ?? []) : [];

  return (
    <div data-timeline-step={step.id} data-status={step.status} className="relative flex gap-2">
      <div className="flex flex-col items-center">
        <Icon
          className={cn(
            "mt-0.5 size-4 shrink-0",
            step.status === "running" && "animate-spin text-(--tarnix-text-tertiary)",
            step.status === "error" ? "text-red-600" : "text-(--tarnix-text-secondary)",
          )}
        />
        {showConnector && <div data-connector="" className="mt-1 w-px flex-1 bg-(--tarnix-border)" />}
      </div>
      <div className="min-w-0 flex-1 pb-2">
        <div className="flex items-center gap-1.5 text-sm">
          <span
            data-step-label=""
            className={cn(
              "truncate",
              step.status === "running" ? "text-(--tarnix-text-tertiary)" : step.status === "error" ? "text-red-600" : "text-(--tarnix-text-primary)",
            )}
          >
            {label}
          </span>
          {typeLabel && (
            <span data-type-label="" className="shrink-0 rounded bg-(--tarnix-bg-muted) px-1 text-[10px] text-(--tarnix-text-tertiary)">
              {typeLabel}
            </span>
          )}
          {badge && (
            <span data-size-badge="" title={`${badge} chars`} className="shrink-0 rounded bg-amber-100 px-1 text-[10px] text-amber-700">
              {badge}
            </span>
          )}
        </div>
        {resultLine !== null && (
          <div data-result-line="" className="text-xs text-(--tarnix-text-tertiary)">
            {resultLine}
          </div>
        )}
        {thinkingDetail && <ThinkingDetail step={step} label={t.chat.thinkingProcess} />}
        {blocks.length > 0 && (
          <div className="mt-1 space-y-1">
            {blocks.map((block) => (
              <DetailBlockView key={block.id} block={block} onToggle={() => toggleBlock(block.id)} />
            ))}
          </div>
        )}
        {ioSections && (
          <div className="mt-1 space-y-1">
            {typeLabel && hasKeys(step.toolInput) && <StepIoSection label={typeLabel} toolName={step.toolName} toolInput={step.toolInput} />}
            {typeof step.toolResult === "string" && <StepIoSection label={t.task.result} toolName={step.toolName} toolResult={step.toolResult} />}
          </div>
        )}
        {detailLine !== null && (
          <div data-detail-line="" className="truncate text-xs text-(--tarnix-text-tertiary)">
            {detailLine}
          </div>
        )}
        {children.length > 0 && (
          <div data-child-steps="" className="mt-1 ml-1 border-l border-(--tarnix-border-subtle) pl-3">
            {children.map((child, i) => (
              <TimelineStep key={child.id} step={child} showConnector={i < children.length - 1} />
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
