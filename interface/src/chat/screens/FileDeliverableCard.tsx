import { useEffect, useState, type ComponentType } from "react";
import { File, FileCode, FileImage, FileLock, FileSpreadsheet, FileText, Palette, Presentation, Settings, TriangleAlert } from "lucide-react";
import { resolveFileSource, type FileSource } from "../cardServices";
import { useFilePreviewStore } from "../store/filePreviewStore";
import { fileBaseName, fileKindOf, isPicturePath, nameWithoutExtension, openWithLabel, type FileCategory } from "../resultCards";
import { useChatStore } from "../store/chatStore";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { readImageAsObjectUrl } from "../../platform/image";
import { openPath } from "../../platform/opener";
import { useToastStore } from "../../toasts/toastStore";
import { canPreviewFiles } from "./unbuiltParts";
import { errorMessage } from "../../base/errors";

const log = createLogger("FileAttachment");

const KIND_ICONS: Record<FileCategory, ComponentType<{ className?: string }>> = {
  Code: FileCode,
  Config: Settings,
  Document: FileText,
  Text: FileText,
  Image: FileImage,
  Style: Palette,
  Presentation: Presentation,
  Spreadsheet: FileSpreadsheet,
  File: File,
};

/** The picture of an available image file; null while it loads, "failed" when it cannot be read. */
function usePicture(path: string | null): string | null | "failed" {
  const [url, setUrl] = useState<string | null | "failed">(null);
  useEffect(() => {
    setUrl(null);
    if (path === null) return;
    let current: string | null = null;
    let live = true;
    readImageAsObjectUrl(path).then(
      (objectUrl) => {
        if (!live) return URL.revokeObjectURL(objectUrl);
        current = objectUrl;
        setUrl(objectUrl);
      },
      () => live && setUrl("failed"),
    );
    return () => {
      live = false;
      if (current) URL.revokeObjectURL(current);
    };
  }, [path]);
  return url;
}

export interface FileDeliverableCardProps {
  filePath: string;
}

export function FileDeliverableCard({ filePath }: FileDeliverableCardProps) {
  const { t } = useI18n();
  const conversationId = useChatStore((s) => s.activeConversationId);
  const workspacePath = useChatStore((s) => (s.activeConversationId ? (s.conversations[s.activeConversationId]?.workspacePath ?? null) : null));
  const revision = useChatStore((s) => (s.activeConversationId ? (s.outputsRev[s.activeConversationId] ?? 0) : 0));
  const openPreview = useFilePreviewStore((s) => s.openPreview);
  const [source, setSource] = useState<FileSource | null>(null);
  const [pictureFailed, setPictureFailed] = useState(false);

  useEffect(() => {
    let live = true;
    resolveFileSource(conversationId, filePath, workspacePath).then((found) => live && setSource(found));
    return () => {
      live = false;
    };
  }, [conversationId, filePath, workspacePath, revision]);

  const available = source?.status === "available" ? source.path : null;
  const showsPicture = available !== null && isPicturePath(filePath) && !pictureFailed;
  const picture = usePicture(showsPicture ? available : null);
  useEffect(() => {
    if (picture === "failed") setPictureFailed(true);
  }, [picture]);

  const name = fileBaseName(filePath);

  if (source === null) {
    return <div data-file-card="resolving" className="h-14 w-60 animate-pulse rounded-lg bg-(--tarnix-bg-muted)" />;
  }
  if (source.status === "missing") {
    return (
      <div data-file-card="missing" className="flex items-center gap-2 rounded-lg border border-(--tarnix-border-subtle) px-3 py-2 text-sm opacity-70">
        <TriangleAlert className="size-4 text-amber-600" />
        <span className="truncate">{name}</span>
        <span className="text-xs text-(--tarnix-text-tertiary)">{t.chat.fileMissing}</span>
      </div>
    );
  }
  if (source.status === "outside") {
    return (
      <div
        data-file-card="outside"
        title={source.originalPath}
        className="flex items-center gap-2 rounded-lg border border-(--tarnix-border-subtle) px-3 py-2 text-sm opacity-70"
      >
        <FileLock className="size-4 shrink-0 text-(--tarnix-text-secondary)" />
        <span className="truncate">{name}</span>
        <span className="text-xs text-(--tarnix-text-tertiary)">{t.chat.fileOutsideAccess}</span>
      </div>
    );
  }
  if (source.status === "skipped") {
    return (
      <div data-file-card="skipped" className="flex items-center gap-2 rounded-lg border border-(--tarnix-border-subtle) px-3 py-2 text-sm opacity-70">
        <span className="truncate">{name}</span>
        <span className="text-xs text-(--tarnix-text-tertiary)">
          {source.entry.skipReason === "oversized" ? t.chat.fileOversized : t.chat.fileBackupFailed}
        </span>
      </div>
    );
  }

  const resolvedPath = source.path;

  const previews = canPreviewFiles();

  if (showsPicture) {
    const shown = (
      <>
        {typeof picture === "string" && picture !== "failed" ? (
          <img src={picture} alt={name} className="block max-h-60 w-full object-cover" onError={() => setPictureFailed(true)} />
        ) : (
          <div className="h-32 w-60 animate-pulse bg-(--tarnix-bg-muted)" />
        )}
        <div className="truncate px-2 py-1 text-xs text-(--tarnix-text-secondary)">{name}</div>
      </>
    );
    const frame = "block max-w-[240px] overflow-hidden rounded-lg border border-(--tarnix-border-subtle) text-left";
    return previews ? (
      <button type="button" data-file-card="image" title="点击预览图片" onClick={() => openPreview(resolvedPath)} className={frame}>
        {shown}
      </button>
    ) : (
      <div data-file-card="image" className={frame}>
        {shown}
      </div>
    );
  }

  const kind = fileKindOf(filePath);
  const Icon = KIND_ICONS[kind.category];
  const application = openWithLabel(filePath, t.chat);
  const openText = application ? `用 ${application} 打开` : t.chat.openWithDefaultApp;

  const openWithDefaultApp = async () => {
    try {
      await openPath(resolvedPath);
    } catch (error) {
      log.warn("Failed to open with default app:", error);
      useToastStore.getState().addToast({ type: "error", title: t.chat.openFailed, message: errorMessage(error) });
    }
  };

  const label = (
    <>
      <Icon className="size-6 shrink-0 text-(--tarnix-text-secondary)" />
      <span className="min-w-0">
        <span data-file-name="" className="block truncate text-sm text-(--tarnix-text-primary)">
          {nameWithoutExtension(filePath)}
        </span>
        <span data-file-kind="" className="block text-xs text-(--tarnix-text-tertiary)">
          {`${kind.category} · ${kind.badge}`}
        </span>
      </span>
    </>
  );

  return (
    <div data-file-card="file" className="flex w-full max-w-md items-center overflow-hidden rounded-lg border border-(--tarnix-border-subtle) bg-(--tarnix-bg-card)">
      {previews ? (
        <button
          type="button"
          title={t.chat.clickToPreview}
          onClick={() => openPreview(resolvedPath)}
          className="flex min-w-0 flex-1 items-center gap-3 px-3 py-2 text-left hover:bg-(--tarnix-bg-hover)"
        >
          {label}
        </button>
      ) : (
        <div className="flex min-w-0 flex-1 items-center gap-3 px-3 py-2 text-left">{label}</div>
      )}
      <button
        type="button"
        title={openText}
        onClick={() => void openWithDefaultApp()}
        className="shrink-0 border-l border-(--tarnix-border-subtle) px-3 py-2 text-xs text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)"
      >
        {openText}
      </button>
    </div>
  );
}
