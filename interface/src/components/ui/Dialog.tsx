import type { MouseEvent, ReactNode } from "react";
import { createPortal } from "react-dom";
import { cn } from "../../base/utils";
import { useEscapeKey } from "./useEscapeKey";

export interface DialogProps {
  /** The layer's data-slot. */
  slot: string;
  /** Called on Escape (while `closeOnEscape` holds) and on a press on the backdrop. */
  onClose: () => void;
  /** The id of the element naming the dialog; `label` names it when there is none. */
  labelledBy?: string;
  label?: string;
  /** Size, padding and layout of the panel. */
  className?: string;
  /** Whether Escape closes it; off while a dialog of its own (a confirmation, a path field) owns Escape. */
  closeOnEscape?: boolean;
  /** Whether the backdrop and the panel fade in. */
  animate?: boolean;
  /** Rendered into the document's body rather than in place. */
  portal?: boolean;
  /** Rendered on the layer beside the panel: dialogs this one opens over itself. */
  beside?: ReactNode;
  children: ReactNode;
}

/**
 * A modal panel over a dimmed backdrop. Only a press that starts on the
 * backdrop itself closes it, so a drag that begins inside the panel and ends
 * outside it does not.
 */
export function Dialog({
  slot,
  onClose,
  labelledBy,
  label,
  className,
  closeOnEscape = true,
  animate = true,
  portal = false,
  beside,
  children,
}: DialogProps) {
  useEscapeKey(closeOnEscape, onClose);
  const onLayerMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose();
  };
  const layer = (
    <div
      data-slot={slot}
      className={cn("fixed inset-0 z-[9999] flex items-center justify-center bg-black/40", animate && "animate-in")}
      onMouseDown={onLayerMouseDown}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-label={labelledBy === undefined ? label : undefined}
        className={cn("rounded-2xl bg-white shadow-xl", animate && "animate-in", className)}
      >
        {children}
      </div>
      {beside}
    </div>
  );
  return portal ? createPortal(layer, document.body) : layer;
}
