import { useState, type ReactNode } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";

/** A section of the panel with a header that folds it. */
export function Section({
  slot,
  title,
  extra,
  actions,
  defaultOpen,
  children,
}: {
  slot: string;
  title: ReactNode;
  extra?: ReactNode;
  actions?: ReactNode;
  defaultOpen: boolean;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(defaultOpen);
  return (
    <section data-slot={slot} data-open={open} className="border-b border-(--tarnix-border) px-3 py-2 last:border-b-0">
      <div className="flex items-center gap-2">
        <button
          type="button"
          aria-expanded={open}
          onClick={() => setOpen((o) => !o)}
          className="flex min-w-0 flex-1 items-center gap-2 py-1 text-left text-sm font-medium text-(--tarnix-text-primary)"
        >
          <span className="truncate">{title}</span>
          {extra !== undefined && <span className="text-xs font-normal text-(--tarnix-text-tertiary)">{extra}</span>}
        </button>
        {actions}
        <button type="button" aria-hidden="true" tabIndex={-1} onClick={() => setOpen((o) => !o)} className="text-(--tarnix-text-tertiary)">
          {open ? <ChevronDown className="size-3.5" /> : <ChevronRight className="size-3.5" />}
        </button>
      </div>
      {open && <div className="pt-1 pb-1">{children}</div>}
    </section>
  );
}
