import { useState, type MouseEvent } from "react";
import { Minimize2, TriangleAlert, X } from "lucide-react";
import { useI18n } from "../i18n";
import type { CloseAction } from "../settings/settingsStore";
import { useEscapeKey } from "./ui/useEscapeKey";

export interface WindowCloseDialogProps {
  open: boolean;
  hasRunningAgent: boolean;
  onQuit: () => void;
  onMinimize: () => void;
  onCancel: () => void;
  onCloseActionChange: (action: CloseAction) => void;
}

/**
 * Asks whether closing the main window quits the application or hides it.
 * The remember-choice tick keeps its value while the component stays
 * mounted, between openings too.
 */
export function WindowCloseDialog({
  open,
  hasRunningAgent,
  onQuit,
  onMinimize,
  onCancel,
  onCloseActionChange,
}: WindowCloseDialogProps) {
  const { t } = useI18n();
  const [remember, setRemember] = useState(false);
  useEscapeKey(open, onCancel);
  if (!open) return null;

  const texts = t.windowClose;
  const onLayerMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onCancel();
  };
  const choose = (action: CloseAction, then: () => void) => {
    if (remember) onCloseActionChange(action);
    then();
  };

  return (
    <div
      data-slot="window-close-dialog"
      className="fixed inset-0 z-[9999] flex items-center justify-center bg-black/40 animate-[tarnix-fade_150ms_ease-out]"
      onMouseDown={onLayerMouseDown}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="window-close-title"
        className="relative w-[400px] rounded-2xl bg-white p-7 shadow-xl animate-[tarnix-zoom-in_150ms_ease-out]"
      >
        <button
          type="button"
          aria-label={t.common.close}
          className="absolute top-4 right-4 rounded-md p-1 text-(--tarnix-text-muted) hover:bg-(--tarnix-bg-muted) hover:text-(--tarnix-text-secondary)"
          onClick={onCancel}
        >
          <X className="size-4" />
        </button>
        <h2 id="window-close-title" className="m-0 text-base font-semibold text-(--tarnix-text-primary)">
          {texts.title}
        </h2>
        <p className="mt-2 mb-0 text-sm leading-relaxed text-(--tarnix-text-tertiary)">{texts.message}</p>
        {hasRunningAgent && (
          <div
            role="note"
            className="mt-4 flex items-start gap-2 rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-[13px] text-amber-800"
          >
            <TriangleAlert className="mt-0.5 size-4 shrink-0 text-amber-500" />
            <span>{texts.agentRunningWarning}</span>
          </div>
        )}
        <div className="mt-6 flex items-center justify-between gap-3">
          <label className="flex cursor-pointer items-center gap-2 text-[13px] text-(--tarnix-text-tertiary) select-none">
            <input
              type="checkbox"
              checked={remember}
              onChange={(event) => setRemember(event.target.checked)}
              className="size-3.5 accent-(--tarnix-clay)"
            />
            {texts.rememberChoice}
          </label>
          <div className="flex gap-2">
            <button
              type="button"
              className="inline-flex items-center gap-1.5 rounded-lg border border-(--tarnix-border) bg-white px-3 py-2 text-[13px] text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-muted)"
              onClick={() => choose("minimize", onMinimize)}
            >
              <Minimize2 className="size-3.5" />
              {texts.minimize}
            </button>
            <button
              type="button"
              className="inline-flex items-center gap-1.5 rounded-lg bg-(--tarnix-clay) px-3 py-2 text-[13px] font-medium text-white hover:bg-(--tarnix-clay-hover)"
              onClick={() => choose("quit", onQuit)}
            >
              <X className="size-3.5" />
              {texts.quit}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
