import { memo, useEffect, useState, type ComponentType } from "react";
import type { SearchResult } from "../../execution/types";
import { createLogger } from "../../platform/logger";
import { cn } from "../../base/utils";

const log = createLogger("MarkdownView");

export type MarkdownVariant = "assistant" | "user";

export interface MarkdownViewProps {
  content: string;
  searchResults?: SearchResult[];
  onCitationClick?: (sourceNumber: number) => void;
  variant?: MarkdownVariant;
}

// The Markdown parser and its renderer are a large part of the interface and
// the first screen shows no message: they load when the first text is shown.
let rich: ComponentType<MarkdownViewProps> | null = null;
let loading: Promise<ComponentType<MarkdownViewProps>> | null = null;

/** Loads the rich renderer; once it has arrived, every MarkdownView renders with it at once. */
export function loadMarkdownView(): Promise<ComponentType<MarkdownViewProps>> {
  loading ??= import("./RichMarkdownView").then(
    (module) => (rich = module.RichMarkdownView),
    (error: unknown) => {
      loading = null;
      throw error;
    },
  );
  return loading;
}

/** The text as written, while the renderer loads (or when it could not). */
function PlainText({ content, variant = "assistant" }: MarkdownViewProps) {
  return (
    <div
      data-markdown-plain={variant}
      className={cn(
        "min-w-0 leading-relaxed break-words whitespace-pre-wrap",
        variant === "user" ? "text-sm text-white" : "text-[15px] text-(--tarnix-text-primary)",
      )}
    >
      {content}
    </div>
  );
}

/**
 * Message text as rich text: GitHub-flavoured Markdown with hard line
 * breaks, citation badges, colour swatches, safe links and fenced code. Raw
 * HTML in the text stays text.
 */
export const MarkdownView = memo(function MarkdownView(props: MarkdownViewProps) {
  const [Rich, setRich] = useState(() => rich);
  useEffect(() => {
    if (Rich) return undefined;
    let live = true;
    loadMarkdownView().then(
      (loaded) => live && setRich(() => loaded),
      (error: unknown) => log.warn("the Markdown renderer could not be loaded:", error),
    );
    return () => {
      live = false;
    };
  }, [Rich]);
  return Rich ? <Rich {...props} /> : <PlainText {...props} />;
});
