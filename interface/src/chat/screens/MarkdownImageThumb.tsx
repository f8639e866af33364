import { useState } from "react";
import { useFilePreviewStore } from "../store/filePreviewStore";
import { isAbsolutePath } from "../../platform/paths";
import { canPreviewFiles } from "./unbuiltParts";
import { useLocalImage } from "./useLocalImage";

const THUMB = "h-24 max-w-[12rem] rounded-lg border border-(--tarnix-border-subtle) object-cover";

function LocalThumb({ path, alt }: { path: string; alt: string }) {
  const image = useLocalImage(path);
  const [broken, setBroken] = useState(false);
  if (image.status === "failed" || broken) return null;
  if (image.status === "loading") return <div className="h-24 w-24 rounded-lg bg-(--tarnix-bg-muted)" />;
  if (!canPreviewFiles()) return <img src={image.url} alt={alt} className={THUMB} onError={() => setBroken(true)} />;
  return (
    <button type="button" title="点击预览大图" onClick={() => useFilePreviewStore.getState().openPreview(path)}>
      <img src={image.url} alt={alt} className={THUMB} onError={() => setBroken(true)} />
    </button>
  );
}

/**
 * A picture that an answer refers to, beside its text. A local file is read
 * and opens the preview; a web or data: address is shown as it is.
 */
export function MarkdownImageThumb({ src, alt }: { src: string; alt: string }) {
  const [broken, setBroken] = useState(false);
  if (isAbsolutePath(src)) return <LocalThumb path={src} alt={alt} />;
  if (broken) return null;
  return <img src={src} alt={alt} title={src} className={THUMB} onError={() => setBroken(true)} />;
}
