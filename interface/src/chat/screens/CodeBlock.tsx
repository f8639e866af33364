import { lazy, Suspense, useState } from "react";
import { Check, ChevronUp, Copy, Download } from "lucide-react";
import { useChatStore } from "../store/chatStore";
import { saveExtension } from "../markdownText";
import { recordCodeBlockSave } from "../viewServices";
import { useI18n } from "../../i18n";
import { useCopiedText } from "./useCopiedText";
import { writeTextFile } from "../../platform/fs";
import { cn } from "../../base/utils";
import { usePathChooser } from "./usePathChooser";

const CodeHighlighter = lazy(() => import("./codeHighlighter"));

/** Blocks longer than this start collapsed. */
const COLLAPSE_AFTER_LINES = 15;

export interface CodeBlockProps {
  codeString: string;
  language?: string | null;
}

/** The plain code, shown while the highlighter loads. */
function PlainCode({ code }: { code: string }) {
  return (
    <pre
      className="m-0 w-full overflow-x-auto bg-(--tarnix-bg-muted) px-4 py-3 font-mono text-[13px] leading-normal whitespace-pre-wrap text-[hsl(230,8%,24%)]"
      data-code-plain=""
    >
      <code>{code}</code>
    </pre>
  );
}

/** Highlighted, collapsible code with its language, copy and save actions. */
export function CodeBlock({ codeString, language }: CodeBlockProps) {
  const { t, plural } = useI18n();
  const lang = language || undefined;
  const lines = codeString.split("\n").length;
  const long = lines > COLLAPSE_AFTER_LINES;
  const [collapsed, setCollapsed] = useState(long);
  const { copied, copy: copyText } = useCopiedText(2000);
  const chooser = usePathChooser();
  const copy = () => copyText(codeString);

  const save = async () => {
    const extension = saveExtension(lang);
    try {
      const path = await chooser.chooseSavePath(t.chat.codeBlockSaveAs, {
        defaultPath: `code${extension}`,
        filters: [{ name: "Code File", extensions: [extension.slice(1)] }],
      });
      if (!path) return;
      await writeTextFile(path, codeString);
      const conversationId = useChatStore.getState().activeConversationId;
      if (conversationId) recordCodeBlockSave(conversationId, path, lang);
    } catch {
      // A refused dialog or write leaves nothing to do.
    }
  };

  const footerButton =
    "flex items-center gap-1 rounded px-1.5 py-0.5 text-(--tarnix-text-tertiary) transition-colors hover:bg-(--tarnix-bg-hover) hover:text-(--tarnix-text-primary)";

  return (
    <div data-code-block="" className="my-2 overflow-hidden rounded-lg border border-(--tarnix-border-subtle)">
      <div
        className={cn("relative", collapsed ? "max-h-[360px] overflow-hidden" : "max-h-[70vh] overflow-auto")}
        data-collapsed={collapsed ? "true" : "false"}
      >
        <Suspense fallback={<PlainCode code={codeString} />}>
          <CodeHighlighter code={codeString} language={lang ?? "text"} />
        </Suspense>
        {collapsed && (
          <div className="absolute inset-x-0 bottom-0 flex justify-center bg-gradient-to-t from-(--tarnix-bg-muted) to-transparent pt-10 pb-2">
            <button
              type="button"
              onClick={() => setCollapsed(false)}
              className="rounded-md border border-(--tarnix-border) bg-(--tarnix-bg-card) px-3 py-1 text-xs text-(--tarnix-text-secondary) shadow-sm hover:bg-(--tarnix-bg-hover)"
            >
              {plural(t.chat.codeBlockExpand, lines, { lines })}
            </button>
          </div>
        )}
      </div>
      <div className="flex items-center gap-1 border-t border-(--tarnix-border-subtle) bg-(--tarnix-bg-subtle) px-2 py-1 text-xs">
        {lang && <span className="font-mono text-(--tarnix-text-tertiary)">{lang}</span>}
        <span className="flex-1" />
        {long && !collapsed && (
          <button type="button" className={footerButton} onClick={() => setCollapsed(true)}>
            <ChevronUp className="size-3.5" />
            {t.chat.codeBlockCollapse}
          </button>
        )}
        <button type="button" className={footerButton} title={copied ? "✓" : "Copy"} aria-label={copied ? "✓" : "Copy"} onClick={copy}>
          {copied ? <Check className="size-3.5" /> : <Copy className="size-3.5" />}
        </button>
        <button
          type="button"
          className={footerButton}
          title={t.chat.codeBlockSaveAs}
          aria-label={t.chat.codeBlockSaveAs}
          onClick={() => void save()}
        >
          <Download className="size-3.5" />
        </button>
      </div>
      {chooser.field}
    </div>
  );
}
