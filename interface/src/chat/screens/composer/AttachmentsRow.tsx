import { FileText, X } from "lucide-react";
import type { ComposerFile, ComposerImage } from "../../composerInput";
import { useI18n } from "../../../i18n";

interface AttachmentsRowProps {
  images: ComposerImage[];
  files: ComposerFile[];
  onRemoveImage: (id: string) => void;
  onRemoveFile: (id: string) => void;
}

/** The attached images as thumbnails and the attached files by name, each with its remove button. */
export function AttachmentsRow({ images, files, onRemoveImage, onRemoveFile }: AttachmentsRowProps) {
  const { t } = useI18n();
  return (
    <div data-slot="attachments" className="flex flex-wrap gap-2 px-3 pt-3">
      {images.map((image) => (
        <div key={image.id} data-slot="image-attachment" className="group relative size-14 overflow-hidden rounded-lg border border-(--tarnix-border)">
          <img src={`data:${image.mediaType};base64,${image.data}`} alt="" className="size-full object-cover" />
          <button
            type="button"
            title={t.chat.removeImage}
            aria-label={t.chat.removeImage}
            onClick={() => onRemoveImage(image.id)}
            className="absolute top-0.5 right-0.5 flex size-4 items-center justify-center rounded-full bg-black/60 text-white"
          >
            <X aria-hidden="true" className="size-3" />
          </button>
        </div>
      ))}
      {files.map((file) => (
        <div
          key={file.id}
          data-slot="file-attachment"
          data-path={file.path}
          className="flex h-8 max-w-[14rem] items-center gap-1.5 rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-muted) pr-1 pl-2 text-xs"
        >
          <FileText aria-hidden="true" className="size-3.5 shrink-0 text-(--tarnix-text-tertiary)" />
          <span className="truncate">{file.name}</span>
          <button
            type="button"
            data-slot="remove-file"
            onClick={() => onRemoveFile(file.id)}
            className="flex size-5 shrink-0 items-center justify-center rounded text-(--tarnix-text-tertiary) hover:bg-(--tarnix-bg-hover)"
          >
            <X aria-hidden="true" className="size-3" />
          </button>
        </div>
      ))}
    </div>
  );
}
