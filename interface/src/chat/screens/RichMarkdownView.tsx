import { Children, memo, Suspense, useMemo, type ComponentProps, type MouseEvent, type ReactNode } from "react";
import Markdown, { type Components, type ExtraProps } from "react-markdown";
import remarkBreaks from "remark-breaks";
import remarkGfm from "remark-gfm";
import {
  closeUnterminatedFence,
  codeLanguage,
  hexColour,
  opensInSystem,
  safeLinkTarget,
  splitCitations,
  splitMarkdownBlocks,
} from "../markdownText";
import { getRenderableLanguage } from "../renderableLanguages";
import "../widgets/register";
import type { SearchResult } from "../../execution/types";
import { createLogger } from "../../platform/logger";
import { openUrl } from "../../platform/opener";
import { cn } from "../../base/utils";
import { CodeBlock } from "./CodeBlock";
import type { MarkdownVariant, MarkdownViewProps } from "./MarkdownView";

const log = createLogger("MarkdownView");

const REMARK_PLUGINS = [remarkGfm, remarkBreaks];

/** Only targets that may stay on a link survive; the others leave the text without a target. */
const urlTransform = (url: string) => safeLinkTarget(url);

function textOf(children: ReactNode): string {
  let text = "";
  Children.forEach(children, (child) => {
    if (typeof child === "string" || typeof child === "number") text += String(child);
  });
  return text;
}

function openLink(event: MouseEvent<HTMLAnchorElement>, href: string): void {
  // The web view never navigates on its own: an address goes to the system's handler.
  event.preventDefault();
  if (!opensInSystem(href)) return;
  openUrl(href).catch((error: unknown) => log.warn("link could not be opened:", error));
}

interface Citations {
  sources: readonly SearchResult[];
  onCitationClick?: (sourceNumber: number) => void;
}

function withCitations(children: ReactNode, citations: Citations, light: boolean): ReactNode {
  return Children.map(children, (child) => {
    if (typeof child !== "string") return child;
    return splitCitations(child, citations.sources.length).map((piece, i) =>
      typeof piece === "string" ? (
        piece
      ) : (
        <button
          key={i}
          type="button"
          data-citation={piece.citation}
          title={citations.sources[piece.citation - 1]?.title}
          onClick={(event) => {
            event.stopPropagation();
            citations.onCitationClick?.(piece.citation);
          }}
          className={cn(
            "mx-0.5 inline-flex h-4 min-w-4 items-center justify-center rounded-full px-1 align-text-top text-[10px] font-medium",
            light ? "bg-white/25 text-white" : "bg-(--tarnix-clay-tint) text-(--tarnix-clay) hover:bg-(--tarnix-clay-bg)",
          )}
        >
          {piece.citation}
        </button>
      ),
    );
  });
}

function RenderableBlock({ language, code }: { language: string; code: string }) {
  const Widget = getRenderableLanguage(language);
  if (!Widget) return <CodeBlock codeString={code} language={language} />;
  return (
    <Suspense fallback={<span className="text-(--tarnix-text-tertiary)">…</span>}>
      <Widget code={code} />
    </Suspense>
  );
}

type CodeProps = ComponentProps<"code"> & ExtraProps;

function buildComponents(variant: MarkdownVariant, citations: Citations | null): Components {
  const light = variant === "user";
  const cite = (children: ReactNode) => (citations ? withCitations(children, citations, light) : children);

  return {
    pre: ({ children }) => <>{children}</>,
    code: ({ className, children }: CodeProps) => {
      const language = codeLanguage(className);
      const code = textOf(children).replace(/\n$/, "");
      if (!language && !code.includes("\n")) {
        const colour = hexColour(code);
        return (
          <code
            className={cn(
              "rounded px-1 py-0.5 font-mono text-[0.9em]",
              light ? "bg-white/20" : "bg-(--tarnix-bg-muted) text-(--tarnix-clay)",
            )}
          >
            {colour && (
              <span
                data-swatch={colour}
                className="mr-1 inline-block size-2.5 rounded-sm border border-black/10 align-middle"
                style={{ backgroundColor: colour }}
              />
            )}
            {code}
          </code>
        );
      }
      if (language && getRenderableLanguage(language)) return <RenderableBlock language={language} code={code} />;
      return <CodeBlock codeString={code} language={language} />;
    },
    img: () => null,
    p: ({ children }) => <p className="my-1.5 leading-relaxed">{cite(children)}</p>,
    li: ({ children, className }) => <li className={cn("my-0.5", className)}>{cite(children)}</li>,
    h1: ({ children }) => <h1 className="mt-4 mb-2 text-xl font-semibold">{children}</h1>,
    h2: ({ children }) => <h2 className="mt-3 mb-2 text-lg font-semibold">{children}</h2>,
    h3: ({ children }) => <h3 className="mt-3 mb-1.5 text-base font-semibold">{children}</h3>,
    ul: ({ children, className }) => <ul className={cn("my-1.5 list-disc pl-5", className)}>{children}</ul>,
    ol: ({ children, className }) => <ol className={cn("my-1.5 list-decimal pl-5", className)}>{children}</ol>,
    blockquote: ({ children }) => (
      <blockquote
        className={cn(
          "my-2 border-l-2 pl-3",
          light ? "border-white/50 text-white/90" : "border-(--tarnix-border) text-(--tarnix-text-secondary)",
        )}
      >
        {children}
      </blockquote>
    ),
    strong: ({ children }) => <strong className="font-semibold">{children}</strong>,
    // Cells break only between words: the table grows to its longest word and
    // its box scrolls sideways when that is wider than the message.
    table: ({ children }) => (
      <div className="my-2 overflow-x-auto">
        <table className="w-full border-collapse text-sm">{children}</table>
      </div>
    ),
    thead: ({ children }) => (
      <thead className={light ? "bg-white/10" : "bg-(--tarnix-bg-muted)"}>{children}</thead>
    ),
    th: ({ children, style }) => (
      <th style={style} className="border border-(--tarnix-border-subtle) px-2 py-1 text-left font-medium break-normal [&_code]:break-normal">
        {children}
      </th>
    ),
    td: ({ children, style }) => (
      <td style={style} className="border border-(--tarnix-border-subtle) px-2 py-1 break-normal [&_code]:break-normal">
        {children}
      </td>
    ),
    hr: () => <hr className="my-3 border-(--tarnix-border-subtle)" />,
    a: ({ href, children }) => {
      if (!href) return <span>{children}</span>;
      return (
        <a
          href={href}
          target="_blank"
          rel="noopener noreferrer"
          onClick={(event) => openLink(event, href)}
          className={cn("underline underline-offset-2", light ? "text-white" : "text-(--tarnix-clay)")}
        >
          {children}
        </a>
      );
    },
  };
}

const PLAIN_COMPONENTS: Record<MarkdownVariant, Components> = {
  assistant: buildComponents("assistant", null),
  user: buildComponents("user", null),
};

/**
 * Message text as rich text: GitHub-flavoured Markdown with hard line
 * breaks, citation badges, colour swatches, safe links and fenced code. Raw
 * HTML in the text stays text.
 */
export const RichMarkdownView = memo(function RichMarkdownView({
  content,
  searchResults,
  onCitationClick,
  variant = "assistant",
}: MarkdownViewProps) {
  const hasSources = (searchResults?.length ?? 0) > 0;
  const components = useMemo(
    () =>
      hasSources && searchResults
        ? buildComponents(variant, { sources: searchResults, onCitationClick })
        : PLAIN_COMPONENTS[variant],
    [hasSources, searchResults, onCitationClick, variant],
  );
  const text = useMemo(() => closeUnterminatedFence(content), [content]);
  // Each block is parsed on its own: while an answer streams, only its last block changes.
  const blocks = useMemo(() => splitMarkdownBlocks(text), [text]);

  return (
    <div
      data-markdown={variant}
      className={cn(
        "min-w-0 break-words",
        variant === "user" ? "text-sm text-white" : "text-[15px] text-(--tarnix-text-primary)",
      )}
    >
      {blocks.map((block, i) => (
        <MarkdownBlock key={i} text={block} components={components} />
      ))}
    </div>
  );
});

const MarkdownBlock = memo(function MarkdownBlock({ text, components }: { text: string; components: Components }) {
  return (
    <Markdown remarkPlugins={REMARK_PLUGINS} urlTransform={urlTransform} components={components}>
      {text}
    </Markdown>
  );
});
