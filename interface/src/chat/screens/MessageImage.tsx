import { useEffect, useState } from "react";
import { ImageOff } from "lucide-react";
import { useChatStore } from "../store/chatStore";
import { useFilePreviewStore } from "../store/filePreviewStore";
import type { ImageBlock } from "../store/types";
import { resolveFileSource } from "../cardServices";
import { useI18n } from "../../i18n";
import { canPreviewFiles } from "./unbuiltParts";
import { useLocalImage } from "./useLocalImage";

const FRAME = "size-24 rounded-lg object-cover";

/** Where an image block's file can be read now; its own path while the snapshots are not there. */
function useResolvedImagePath(filePath: string | undefined): string | null | undefined {
  const conversationId = useChatStore((s) => s.activeConversationId);
  const workspacePath = useChatStore((s) =>
    s.activeConversationId ? (s.conversations[s.activeConversationId]?.workspacePath ?? null) : null,
  );
  // undefined while resolving, null when the file is gone.
  const [resolved, setResolved] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    if (!filePath) {
      setResolved(null);
      return undefined;
    }
    let current = true;
    setResolved(undefined);
    resolveFileSource(conversationId, filePath, workspacePath).then(
      (source) => {
        if (current) setResolved(source.status === "available" ? source.path : null);
      },
      () => {
        if (current) setResolved(null);
      },
    );
    return () => {
      current = false;
    };
  }, [filePath, conversationId, workspacePath]);
  return resolved;
}

function ShownImage({ src, previewPath }: { src: string; previewPath: string }) {
  const { t } = useI18n();
  if (!canPreviewFiles()) return <img src={src} alt="" className={FRAME} />;
  return (
    <button type="button" title={t.chat.clickToViewFull} onClick={() => useFilePreviewStore.getState().openPreview(previewPath)}>
      <img src={src} alt="" className={FRAME} />
    </button>
  );
}

function Expired() {
  const { t } = useI18n();
  return (
    <div title={t.chat.imageExpired} className="flex size-24 items-center justify-center rounded-lg bg-(--tarnix-bg-muted)">
      <ImageOff className="size-6 text-(--tarnix-text-placeholder)" />
    </div>
  );
}

function FileImage({ filePath }: { filePath: string }) {
  const resolved = useResolvedImagePath(filePath);
  const image = useLocalImage(resolved ?? null);
  if (resolved === null || image.status === "failed") {
    return resolved === undefined ? <div className="size-24 rounded-lg bg-(--tarnix-bg-muted)" /> : <Expired />;
  }
  if (resolved === undefined || image.status === "loading") return <div className="size-24 rounded-lg bg-(--tarnix-bg-muted)" />;
  return <ShownImage src={image.url} previewPath={resolved} />;
}

/** A picture of a user message: its data when the message holds it, else its saved file. */
export function MessageImage({ block }: { block: ImageBlock }) {
  const { data, media_type } = block.source;
  if (data) {
    const src = `data:${media_type};base64,${data}`;
    return <ShownImage src={src} previewPath={block.filePath ?? src} />;
  }
  if (block.filePath) return <FileImage filePath={block.filePath} />;
  return <Expired />;
}
