import type { ReactNode } from "react";
import { AlertTriangle, ShieldAlert, ShieldX } from "lucide-react";
import { useI18n } from "../../i18n";
import type { CommandRiskLevel } from "../../commandRisk";
import type { ToolCallSubject } from "../../permissions/policy";
import { cn } from "../../base/utils";
import { ModalCard } from "./PermissionRequestCard";

export interface CommandConfirmRequest {
  command: string;
  level: CommandRiskLevel;
  reason?: string;
  /** The folder the command runs in. */
  folder?: string;
  /** A tool call asked about instead of a command. */
  tool?: ToolCallSubject;
}

export interface CommandConfirmCardProps {
  request: CommandConfirmRequest;
  onConfirm: () => void;
  onCancel: () => void;
}

type Level = CommandConfirmRequest["level"];

const LOOK: Record<Level, { icon: ReactNode; tone: string; reasonBox: string; confirm: string | null }> = {
  warn: { icon: <AlertTriangle />, tone: "bg-amber-50 text-amber-600", reasonBox: "bg-amber-50 text-amber-800", confirm: "bg-(--tarnix-text-primary) hover:opacity-90" },
  danger: { icon: <ShieldAlert />, tone: "bg-red-50 text-red-600", reasonBox: "bg-red-50 text-red-800", confirm: "bg-red-600 hover:bg-red-700" },
  block: { icon: <ShieldX />, tone: "bg-red-100 text-red-800", reasonBox: "bg-red-100 text-red-900", confirm: null },
  safe: { icon: <AlertTriangle />, tone: "bg-emerald-50 text-emerald-600", reasonBox: "bg-emerald-50 text-emerald-800", confirm: "bg-(--tarnix-text-primary) hover:opacity-90" },
};

const CODE_BOX =
  "m-0 mb-3 max-h-48 overflow-auto rounded-lg bg-(--tarnix-bg-muted) px-3 py-2 font-mono text-xs break-all whitespace-pre-wrap text-(--tarnix-text-primary)";

/** Which server and tool would run, and with what arguments. */
function ToolCallDetails({ tool }: { tool: ToolCallSubject }) {
  const { t } = useI18n();
  const texts = t.commandConfirm;
  const row = (slot: string, label: string, value: string) => (
    <div className="flex gap-2">
      <dt className="shrink-0 text-(--tarnix-text-secondary)">{label}</dt>
      <dd data-slot={slot} className="m-0 font-mono break-all text-(--tarnix-text-primary)">
        {value}
      </dd>
    </div>
  );
  return (
    <>
      <dl data-slot="tool-call" className="m-0 mb-2 flex flex-col gap-1 text-xs">
        {tool.server !== undefined ? row("tool-server", texts.toolServer, tool.server) : null}
        {row("tool-name", texts.toolName, tool.name)}
      </dl>
      <p className="m-0 mb-1 text-xs text-(--tarnix-text-secondary)">{texts.toolArguments}</p>
      <pre data-slot="tool-arguments" className={CODE_BOX}>
        {tool.arguments}
      </pre>
    </>
  );
}

/** Asks whether a shell command, or a tool call, may run; a blocked command can only be cancelled. */
export function CommandConfirmCard({ request, onConfirm, onCancel }: CommandConfirmCardProps) {
  const { t } = useI18n();
  const texts = t.commandConfirm;
  const level: Level = request.level in LOOK ? request.level : "warn";
  const look = LOOK[level];
  const title = level === "danger" ? texts.titleDanger : level === "block" ? texts.titleBlock : texts.title;
  const tool = request.tool;
  const description = tool
    ? texts.toolDescription
    : level === "danger"
      ? texts.descriptionDanger
      : level === "block"
        ? texts.descriptionBlock
        : texts.description;

  return (
    <ModalCard slot="command-confirm-card" onClose={onCancel} closeLabel={t.common.close}>
      <div data-level={level} className="mb-4 flex items-start gap-3 pr-6">
        <div className={cn("flex size-10 shrink-0 items-center justify-center rounded-xl [&_svg]:size-5", look.tone)} aria-hidden="true">
          {look.icon}
        </div>
        <div>
          <h2 className="m-0 text-base font-semibold text-(--tarnix-text-primary)">{title}</h2>
          <p className="m-0 mt-0.5 text-sm text-(--tarnix-text-secondary)">{description}</p>
        </div>
      </div>
      {tool ? (
        <ToolCallDetails tool={tool} />
      ) : (
        <pre data-slot="command-text" className={CODE_BOX}>
          {request.command}
        </pre>
      )}
      {request.folder ? (
        <p data-slot="command-folder" className="m-0 mb-3 text-xs break-all text-(--tarnix-text-secondary)">
          {texts.runsIn}: <span className="font-mono">{request.folder}</span>
        </p>
      ) : null}
      {request.reason ? <p className={cn("m-0 mb-4 rounded-lg px-3 py-2 text-xs", look.reasonBox)}>{request.reason}</p> : null}
      <div className="flex justify-end gap-2">
        <button
          type="button"
          onClick={onCancel}
          className="h-9 rounded-lg border border-(--tarnix-border) bg-white px-4 text-sm font-medium text-(--tarnix-text-primary) hover:bg-(--tarnix-bg-hover)"
        >
          {texts.cancel}
        </button>
        {look.confirm ? (
          <button type="button" onClick={onConfirm} className={cn("h-9 rounded-lg px-4 text-sm font-medium text-white", look.confirm)}>
            {texts.confirm}
          </button>
        ) : null}
      </div>
    </ModalCard>
  );
}
