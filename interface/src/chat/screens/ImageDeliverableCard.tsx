import { useEffect, useState } from "react";
import { FolderOpen, Image as ImageIcon } from "lucide-react";
import { useFilePreviewStore } from "../store/filePreviewStore";
import { fileBaseName } from "../resultCards";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { readImageAsObjectUrl } from "../../platform/image";
import { revealItemInDir } from "../../platform/opener";
import { cn } from "../../base/utils";
import { canPreviewFiles } from "./unbuiltParts";

const log = createLogger("ImagePreviewCard");

export interface ImageDeliverableCardProps {
  filePath: string;
}

export function ImageDeliverableCard({ filePath }: ImageDeliverableCardProps) {
  const { t } = useI18n();
  const openPreview = useFilePreviewStore((s) => s.openPreview);
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);

  useEffect(() => {
    setUrl(null);
    setFailed(false);
    setSize(null);
    let live = true;
    let current: string | null = null;
    readImageAsObjectUrl(filePath).then(
      (objectUrl) => {
        if (!live) return URL.revokeObjectURL(objectUrl);
        current = objectUrl;
        setUrl(objectUrl);
      },
      (error: unknown) => {
        log.warn("Failed to load:", error);
        if (live) setFailed(true);
      },
    );
    return () => {
      live = false;
      if (current) URL.revokeObjectURL(current);
    };
  }, [filePath]);

  const name = fileBaseName(filePath);

  if (url === null) {
    return (
      <div data-image-card={failed ? "failed" : "loading"} className="flex size-32 items-center justify-center rounded-lg bg-(--tarnix-bg-muted)">
        <ImageIcon className={cn("size-8 text-(--tarnix-text-tertiary)", !failed && "animate-pulse")} />
      </div>
    );
  }

  const picture = (
    <>
        <img
          src={url}
          alt={name}
          className="block h-28 w-full object-cover"
          onLoad={(event) => setSize({ width: event.currentTarget.naturalWidth, height: event.currentTarget.naturalHeight })}
        />
        <div className="px-2 py-1">
          <div className="truncate text-xs text-(--tarnix-text-primary)">{name}</div>
          {size && (
            <div data-image-size="" className="text-[10px] text-(--tarnix-text-tertiary)">
              {`${size.width} × ${size.height}`}
            </div>
          )}
        </div>
    </>
  );
  return (
    <div data-image-card="loaded" className="group relative w-40 overflow-hidden rounded-lg border border-(--tarnix-border-subtle) bg-(--tarnix-bg-card)">
      {canPreviewFiles() ? (
        <button type="button" title={t.chat.clickToPreview} onClick={() => openPreview(filePath)} className="block w-full text-left">
          {picture}
        </button>
      ) : (
        <div className="block w-full text-left">{picture}</div>
      )}
      <button
        type="button"
        title={t.chat.openInFinder}
        aria-label={t.chat.openInFinder}
        onClick={() => revealItemInDir(filePath).catch(() => {})}
        className="absolute top-1 right-1 rounded bg-white/80 p-1 opacity-0 transition-opacity group-hover:opacity-100"
      >
        <FolderOpen className="size-3.5" />
      </button>
    </div>
  );
}
