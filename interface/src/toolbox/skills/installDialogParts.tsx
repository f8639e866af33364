// Pieces the two install dialogs share: the frame with its header and the status lines.

import type { ReactNode } from "react";
import { LoaderCircle, X } from "lucide-react";
import { cn } from "../../base/utils";
import { Dialog } from "../../components/ui/Dialog";
import { IconButton } from "../../components/ui/IconButton";
import { useI18n } from "../../i18n";

export function InstallDialogFrame({
  slot,
  title,
  titleId,
  onClose,
  footer,
  children,
}: {
  slot: string;
  title: string;
  titleId: string;
  onClose: () => void;
  footer: ReactNode;
  children: ReactNode;
}) {
  const { t } = useI18n();
  return (
    <Dialog slot={slot} onClose={onClose} labelledBy={titleId} portal className="w-[460px] max-w-[90vw] p-6">
      <div className="flex items-center justify-between gap-3">
        <h2 id={titleId} className="m-0 text-base font-semibold text-(--tarnix-text-primary)">
          {title}
        </h2>
        <IconButton label={t.common.close} onClick={onClose}>
          <X aria-hidden="true" className="size-4" />
        </IconButton>
      </div>
      {children}
      <div className="mt-6 flex justify-end gap-3">{footer}</div>
    </Dialog>
  );
}

export type StatusTone = "progress" | "success" | "warning" | "error";

const TONES: Record<StatusTone, string> = {
  progress: "text-(--tarnix-text-secondary)",
  success: "text-green-600",
  warning: "text-amber-600",
  error: "text-red-600",
};

export function StatusLine({ tone, children }: { tone: StatusTone; children: ReactNode }) {
  return (
    <div
      role={tone === "error" ? "alert" : "status"}
      data-tone={tone}
      className={cn("mt-3 flex items-center gap-1.5 text-xs break-words", TONES[tone])}
    >
      {tone === "progress" && <LoaderCircle aria-hidden="true" className="size-3.5 shrink-0 animate-spin" />}
      {children}
    </div>
  );
}
