import type { MouseEvent } from "react";
import { createPortal } from "react-dom";
import { cn } from "../../base/utils";
import { useEscapeKey } from "./useEscapeKey";

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  message: string;
  confirmText: string;
  cancelText: string;
  onConfirm: () => void;
  onCancel: () => void;
  variant?: "normal" | "danger";
}

/** A question before a step; the caller closes it by clearing `open` in its handlers. */
export function ConfirmDialog({
  open,
  title,
  message,
  confirmText,
  cancelText,
  onConfirm,
  onCancel,
  variant = "normal",
}: ConfirmDialogProps) {
  useEscapeKey(open, onCancel);
  if (!open) return null;

  const onLayerMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onCancel();
  };

  return createPortal(
    <div
      data-slot="confirm-dialog"
      className="fixed inset-0 z-[9999] flex items-center justify-center bg-black/40 animate-in"
      onMouseDown={onLayerMouseDown}
    >
      <div
        role="alertdialog"
        aria-modal="true"
        aria-label={title}
        className="w-[360px] rounded-2xl bg-white p-6 shadow-xl animate-in"
      >
        <h2 className="m-0 text-base font-semibold text-(--tarnix-text-primary)">{title}</h2>
        <p className="mt-2 mb-0 text-sm leading-relaxed text-(--tarnix-text-tertiary)">{message}</p>
        <div className="mt-6 flex justify-end gap-3">
          <button
            type="button"
            className="rounded-lg px-4 py-2 text-sm text-(--tarnix-text-secondary) transition-colors hover:bg-(--tarnix-bg-muted)"
            onClick={onCancel}
          >
            {cancelText}
          </button>
          <button
            type="button"
            data-variant={variant}
            className={cn(
              "rounded-lg px-4 py-2 text-sm font-medium text-white transition-colors",
              variant === "danger"
                ? "bg-red-500 hover:bg-red-600"
                : "bg-(--tarnix-clay) hover:bg-(--tarnix-clay-hover)",
            )}
            onClick={onConfirm}
          >
            {confirmText}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
