import { useEffect, useState } from "react";
import { ChevronDown, ChevronRight, Globe } from "lucide-react";
import type { SearchResult } from "../../execution/types";
import { useI18n } from "../../i18n";
import { SourceRow } from "./SourceRow";

export interface SourcesListProps {
  results: readonly SearchResult[];
  /** The cited source number (from 1) to tint, or null. */
  highlightedIndex?: number | null;
}

export function SourcesList({ results, highlightedIndex = null }: SourcesListProps) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (highlightedIndex !== null) setOpen(true);
  }, [highlightedIndex]);

  if (results.length === 0) return null;
  return (
    <div data-sources-list="" className="my-2 rounded-lg border border-(--tarnix-border-subtle)">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-1.5 px-3 py-2 text-left text-xs text-(--tarnix-text-secondary)"
      >
        <Globe className="size-3.5" />
        <span>{t.chat.sources}</span>
        <span className="text-(--tarnix-text-tertiary)">{results.length}</span>
        {open ? <ChevronDown className="ml-auto size-3.5" /> : <ChevronRight className="ml-auto size-3.5" />}
      </button>
      {open && (
        <div className="border-t border-(--tarnix-border-subtle) p-1">
          {results.map((result, i) => (
            <SourceRow key={`${i}-${result.url}`} result={result} index={i} isHighlighted={highlightedIndex === i + 1} />
          ))}
        </div>
      )}
    </div>
  );
}
