import { useEffect, useState, type MouseEvent } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { opensInSystem, safeLinkTarget } from "../markdownText";
import type { TimelineDetailBlock } from "../timeline";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { openUrl } from "../../platform/opener";
import { cn } from "../../base/utils";

const log = createLogger("DetailBlockView");

const LIST_ITEMS_SHOWN = 5;
const TABLE_ROWS_SHOWN = 10;

const HEADER_COLOUR: Record<string, string> = {
  error: "text-red-600",
  list: "text-blue-600",
  json: "text-purple-600",
  image: "text-green-600",
};

export interface DetailBlockViewProps {
  block: TimelineDetailBlock;
  onToggle?: () => void;
}

function openListLink(event: MouseEvent<HTMLAnchorElement>, href: string): void {
  // The web view never navigates itself; web and mail addresses go to the system.
  event.preventDefault();
  if (!opensInSystem(href)) return;
  openUrl(href).catch((error: unknown) => log.warn("link could not be opened:", error));
}

function TextContent({ block }: { block: TimelineDetailBlock }) {
  return (
    <div>
      {block.language && (
        <span className="mb-1 inline-block rounded bg-(--tarnix-bg-muted) px-1.5 py-0.5 font-mono text-[10px] text-(--tarnix-text-tertiary)">
          {block.language}
        </span>
      )}
      <pre
        className={cn(
          "m-0 max-h-[300px] overflow-auto font-mono text-xs whitespace-pre-wrap break-words",
          block.type === "error" ? "text-red-600" : "text-(--tarnix-text-secondary)",
        )}
      >
        {block.content}
      </pre>
    </div>
  );
}

function prettyJson(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

function ImageContent({ block }: { block: TimelineDetailBlock & { imageData: NonNullable<TimelineDetailBlock["imageData"]> } }) {
  const [full, setFull] = useState(false);
  const src = `data:${block.imageData.mediaType};base64,${block.imageData.base64}`;
  return (
    <div>
      <img
        src={src}
        alt={block.content || "Image"}
        className="max-h-60 max-w-full cursor-zoom-in rounded border border-(--tarnix-border-subtle)"
        onClick={() => setFull(true)}
      />
      {block.content && <div className="mt-1 text-xs text-(--tarnix-text-tertiary)">{block.content}</div>}
      {full && (
        <div className="fixed inset-0 z-[9999] flex items-center justify-center bg-black/70" onClick={() => setFull(false)}>
          <img src={src} alt="Image (full)" className="max-h-[95vh] max-w-[95vw] cursor-zoom-out" onClick={() => setFull(false)} />
        </div>
      )}
    </div>
  );
}

export function DetailBlockView({ block, onToggle }: DetailBlockViewProps) {
  const { locale } = useI18n();
  const zh = locale === "zh-CN";
  const [expanded, setExpanded] = useState(block.isExpanded === true);
  useEffect(() => setExpanded(block.isExpanded === true), [block.isExpanded]);

  const items = block.parsedItems ?? [];
  const toggle = () => {
    setExpanded((open) => !open);
    onToggle?.();
  };

  let suffix = "";
  if (block.isTruncated && !expanded && block.fullContentLength !== undefined) {
    suffix += `(${block.fullContentLength} ${zh ? "字符" : "chars"})`;
  }
  if (block.type === "list") suffix += `(${items.length})`;

  const content = () => {
    if (block.type === "image" && block.imageData) return <ImageContent block={{ ...block, imageData: block.imageData }} />;
    if (block.type === "list" && items.length > 0) {
      const more = items.length - LIST_ITEMS_SHOWN;
      return (
        <ul className="m-0 list-none space-y-1.5 p-0">
          {items.slice(0, LIST_ITEMS_SHOWN).map((item, i) => {
            const href = item.url ? safeLinkTarget(item.url) : null;
            return (
              <li key={i} className="text-xs">
                <div className="flex items-center gap-1.5">
                  {item.icon && <span aria-hidden>{item.icon}</span>}
                  {href ? (
                    <a
                      href={href}
                      target="_blank"
                      rel="noopener noreferrer"
                      className="font-medium text-blue-600 hover:underline"
                      onClick={(event) => openListLink(event, href)}
                    >
                      {item.title}
                    </a>
                  ) : (
                    <span className="font-medium text-(--tarnix-text-primary)">{item.title}</span>
                  )}
                </div>
                {item.description && <div className="text-(--tarnix-text-tertiary)">{item.description}</div>}
              </li>
            );
          })}
          {more > 0 && <li className="text-xs text-(--tarnix-text-tertiary)">{zh ? `还有 ${more} 项...` : `${more} more items...`}</li>}
        </ul>
      );
    }
    if (block.type === "json") return <TextContent block={{ ...block, content: prettyJson(block.content) }} />;
    if (block.type === "table" && block.tableData) {
      const { headers, rows } = block.tableData;
      const more = rows.length - TABLE_ROWS_SHOWN;
      return (
        <div className="overflow-x-auto">
          <table className="w-full border-collapse text-xs">
            <thead>
              <tr>
                {headers.map((header, i) => (
                  <th key={i} className="border-b border-(--tarnix-border-subtle) px-2 py-1 text-left font-medium">
                    {header}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {rows.slice(0, TABLE_ROWS_SHOWN).map((row, r) => (
                <tr key={r}>
                  {row.map((cell, c) => (
                    <td key={c} className="border-b border-(--tarnix-border-subtle) px-2 py-1">
                      {cell}
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
          {more > 0 && <div className="mt-1 text-xs text-(--tarnix-text-tertiary)">{zh ? `还有 ${more} 行...` : `${more} more rows...`}</div>}
        </div>
      );
    }
    return <TextContent block={block} />;
  };

  return (
    <div data-detail-block={block.id} className="rounded-md border border-(--tarnix-border-subtle) bg-(--tarnix-bg-subtle)">
      <button
        type="button"
        aria-expanded={expanded}
        onClick={toggle}
        className={cn("flex w-full items-center gap-1 px-2 py-1 text-left text-xs font-medium", HEADER_COLOUR[block.type] ?? "text-(--tarnix-text-secondary)")}
      >
        {expanded ? <ChevronDown className="size-3" /> : <ChevronRight className="size-3" />}
        <span>{block.label}</span>
        {suffix && <span className="ml-1 font-normal opacity-80">{suffix}</span>}
      </button>
      {expanded && <div className="border-t border-(--tarnix-border-subtle) px-2 py-1.5">{content()}</div>}
    </div>
  );
}
