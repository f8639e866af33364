import { useEffect, useMemo, useState } from "react";
import { File, FileCode, FileImage, FileSpreadsheet, FileText, FolderSearch } from "lucide-react";
import { formatMessage, useI18n } from "../i18n";
import { cn } from "../base/utils";
import { createLogger } from "../platform/logger";
import { exists } from "../platform/fs";
import { revealItemInDir } from "../platform/opener";
import { resolveFileSource } from "../chat/cardServices";
import { useFilePreviewStore } from "../chat/store/filePreviewStore";
import type { Conversation } from "../chat/store/types";
import { conversationToolCalls, operatedFiles, type OperatedFile } from "./operatedFiles";
import { fileExtension, fileName, previewKind } from "./previewKind";

const log = createLogger("rightPanel");
const SHOWN = 7;

function FileIcon({ path }: { path: string }) {
  const kind = previewKind(path);
  const ext = fileExtension(path);
  const cls = "size-3.5 shrink-0 text-(--tarnix-text-tertiary)";
  if (kind === "image") return <FileImage aria-hidden="true" className={cls} />;
  if (kind === "code" || kind === "html") return <FileCode aria-hidden="true" className={cls} />;
  if (kind === "csv" || kind === "spreadsheet" || ext === "json") return <FileSpreadsheet aria-hidden="true" className={cls} />;
  if (kind === "text" || kind === "markdown") return <FileText aria-hidden="true" className={cls} />;
  return <File aria-hidden="true" className={cls} />;
}

/** Where the file can be read now; "outside" when the host's file scope refuses it, null when it is gone. */
async function readablePath(conversationId: string, path: string, workspace: string | null): Promise<string | "outside" | null> {
  try {
    const source = await resolveFileSource(conversationId, path, workspace);
    if (source.status === "outside") return "outside";
    if (source.status !== "available") return null;
    return (await exists(source.path)) ? source.path : null;
  } catch {
    return null;
  }
}

function FileRow({ file, conversation }: { file: OperatedFile; conversation: Conversation }) {
  const { t } = useI18n();
  const openPreview = useFilePreviewStore((s) => s.openPreview);
  // undefined while looking; null when it is gone.
  const [found, setFound] = useState<string | "outside" | null | undefined>(undefined);
  const outside = found === "outside";
  const missing = found === null;
  const readable = outside ? null : found;
  const unreadable = readable === null;
  useEffect(() => {
    let live = true;
    readablePath(conversation.id, file.path, conversation.workspacePath).then((p) => {
      if (live) setFound(p);
    });
    return () => {
      live = false;
    };
  }, [conversation.id, conversation.workspacePath, file.path, file.operation]);

  const badge = file.operation === "create" ? t.panel.operationCreate : file.operation === "write" ? t.panel.operationModify : t.panel.operationRead;
  const open = () => {
    if (typeof readable === "string") openPreview(readable);
  };
  return (
    <li
      data-operated-file={file.path}
      data-operation={file.operation}
      data-missing={missing}
      data-outside={outside}
      role="button"
      tabIndex={unreadable ? -1 : 0}
      aria-disabled={readable === undefined || unreadable}
      title={`${outside ? t.chat.fileOutsideAccess : missing ? t.chat.fileMissing : t.panel.clickToPreview}: ${file.path}`}
      onClick={open}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") {
          event.preventDefault();
          open();
        }
      }}
      className={cn(
        "group flex items-center gap-2 rounded-md border px-2 py-1 text-sm",
        file.operation === "write" ? "border-amber-300" : file.operation === "create" ? "border-emerald-300" : "border-transparent",
        unreadable ? "cursor-default opacity-50" : "cursor-pointer hover:bg-(--tarnix-bg-hover)",
      )}
    >
      <FileIcon path={file.path} />
      <span data-slot="file-name" className={cn("min-w-0 flex-1 truncate", missing && file.operation !== "read" && "line-through")}>
        {fileName(file.path)}
      </span>
      <span className="shrink-0 text-xs text-(--tarnix-text-tertiary)">{badge}</span>
      {typeof readable === "string" && (
        <button
          type="button"
          title={t.panel.showInFinderButton}
          aria-label={t.panel.showInFinderButton}
          onClick={(event) => {
            event.stopPropagation();
            revealItemInDir(readable).catch((error: unknown) => log.error("Failed to reveal file:", error));
          }}
          className="hidden shrink-0 text-(--tarnix-text-tertiary) group-hover:block"
        >
          <FolderSearch aria-hidden="true" className="size-3.5" />
        </button>
      )}
    </li>
  );
}

export function OperatedFilesList({ conversation }: { conversation: Conversation | null }) {
  const { t, plural } = useI18n();
  const [expanded, setExpanded] = useState(false);
  const messages = conversation?.messages;
  const files = useMemo(() => (messages ? operatedFiles(conversationToolCalls(messages)) : []), [messages]);
  if (!conversation || files.length === 0) return null;
  const shown = expanded ? files : files.slice(0, SHOWN);
  return (
    <div data-slot="operated-files" className="mt-2">
      <div className="mb-1 flex items-center gap-2 text-xs text-(--tarnix-text-tertiary)">
        <span>{t.panel.files}</span>
        <span>{formatMessage(t.panel.filesCount, { count: files.length })}</span>
      </div>
      <ul className="m-0 list-none space-y-1 p-0">
        {shown.map((file) => (
          <FileRow key={file.path} file={file} conversation={conversation} />
        ))}
      </ul>
      {files.length > SHOWN && (
        <button type="button" onClick={() => setExpanded((e) => !e)} className="mt-1 text-xs text-blue-600 hover:underline">
          {expanded ? t.panel.collapse : plural(t.panel.moreFiles, files.length - SHOWN)}
        </button>
      )}
    </div>
  );
}
