import { ExternalLink } from "lucide-react";
import { isWebAddress, sourceLetter } from "../resultCards";
import type { SearchResult } from "../../execution/types";
import { createLogger } from "../../platform/logger";
import { openUrl } from "../../platform/opener";
import { cn } from "../../base/utils";

const log = createLogger("SourceRow");

export interface SourceRowProps {
  result: SearchResult;
  /** From 0; the row shows it from 1, as citations count. */
  index: number;
  isHighlighted: boolean;
}

export function SourceRow({ result, index, isHighlighted }: SourceRowProps) {
  const number = index + 1;
  const open = () => {
    if (!isWebAddress(result.url)) return;
    openUrl(result.url).catch((error: unknown) => log.warn("source could not be opened:", error));
  };
  return (
    <button
      type="button"
      data-source-index={number}
      data-highlighted={isHighlighted || undefined}
      onClick={open}
      className={cn(
        "flex w-full items-center gap-2 rounded px-2 py-1.5 text-left text-xs hover:bg-(--tarnix-bg-hover)",
        isHighlighted && "bg-(--tarnix-clay-tint)",
      )}
    >
      <span className="w-4 shrink-0 text-right text-(--tarnix-text-tertiary)">{number}</span>
      <span data-source-letter="" className="flex size-5 shrink-0 items-center justify-center rounded bg-(--tarnix-bg-muted) text-[10px] font-medium uppercase">
        {sourceLetter(result)}
      </span>
      <span className="min-w-0 flex-1 truncate text-(--tarnix-text-primary)">{result.title}</span>
      <span className="shrink-0 text-(--tarnix-text-tertiary)">{result.source}</span>
      <ExternalLink className="size-3 shrink-0 text-(--tarnix-text-tertiary)" />
    </button>
  );
}
