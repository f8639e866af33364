import { useEffect, useRef, useState, type ReactNode } from "react";
import { CircleHelp } from "lucide-react";

export interface FormFieldProps {
  label: string;
  hint?: string;
  children: ReactNode;
}

/** A settings row: the label on the left, the control in a 340 px column on the right. */
export function FormField({ label, hint, children }: FormFieldProps) {
  const [hintOpen, setHintOpen] = useState(false);
  const hintArea = useRef<HTMLSpanElement>(null);

  useEffect(() => {
    if (!hintOpen) return;
    const onMouseDown = (event: MouseEvent) => {
      if (!hintArea.current?.contains(event.target as Node)) setHintOpen(false);
    };
    document.addEventListener("mousedown", onMouseDown);
    return () => document.removeEventListener("mousedown", onMouseDown);
  }, [hintOpen]);

  return (
    <div className="flex items-start justify-between gap-4">
      <div className="flex items-center gap-1 pt-1.5 text-[13px] text-(--tarnix-text-tertiary)">
        <span>{label}</span>
        {hint !== undefined && (
          <span ref={hintArea} className="relative inline-flex">
            <button
              type="button"
              aria-label={hint}
              aria-expanded={hintOpen}
              className="inline-flex cursor-pointer text-(--tarnix-text-muted) hover:text-(--tarnix-text-tertiary)"
              onClick={() => setHintOpen((open) => !open)}
            >
              <CircleHelp className="size-3.5" />
            </button>
            {hintOpen && (
              <span
                role="tooltip"
                className="absolute top-1/2 left-full z-[9999] ml-2 w-52 -translate-y-1/2 rounded-md bg-(--tarnix-text-primary) px-3 py-2 text-[11px] leading-relaxed text-white shadow-lg"
              >
                <span className="absolute top-1/2 right-full -translate-y-1/2 border-[5px] border-transparent border-r-(--tarnix-text-primary)" />
                {hint}
              </span>
            )}
          </span>
        )}
      </div>
      <div className="w-[340px] shrink-0">{children}</div>
    </div>
  );
}
