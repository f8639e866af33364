import { FileText, FolderSearch } from "lucide-react";
import { useFilePreviewStore } from "../store/filePreviewStore";
import { useI18n } from "../../i18n";
import { basename } from "../../platform/paths";
import { revealItemInDir } from "../../platform/opener";
import { canPreviewFiles } from "./unbuiltParts";

/** A file attached to a user message: opens its preview; the small button shows it in the file manager. */
export function AttachmentChip({ path }: { path: string }) {
  const { t } = useI18n();
  const label = (
    <>
      <FileText className="size-3.5 shrink-0" />
      <span className="truncate">{basename(path)}</span>
    </>
  );
  return (
    <div className="inline-flex max-w-full items-center gap-1 rounded-md bg-white/20 py-0.5 pr-1 pl-2 text-xs">
      {canPreviewFiles() ? (
        <button
          type="button"
          title={path}
          onClick={() => useFilePreviewStore.getState().openPreview(path)}
          className="flex min-w-0 items-center gap-1 hover:underline"
        >
          {label}
        </button>
      ) : (
        <span title={path} className="flex min-w-0 items-center gap-1">
          {label}
        </span>
      )}
      <button
        type="button"
        aria-label={t.chat.openInFinder}
        title={t.chat.openInFinder}
        onClick={() => void revealItemInDir(path).catch(() => {})}
        className="rounded p-0.5 hover:bg-white/20"
      >
        <FolderSearch className="size-3" />
      </button>
    </div>
  );
}
