// A presentation, drawn by pptx-preview in a sandboxed frame of its own; a
// file it cannot draw gets a card that opens it in the system's application
// or shows it in the file manager instead.

import { Presentation } from "lucide-react";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { openPath, revealItemInDir } from "../../platform/opener";
import { fileName } from "../previewKind";
import { OfficeFramePreview } from "./OfficeFramePreview";

const log = createLogger("PptxPreview");

const logFailure = (error: unknown) => log.error("Failed to render:", error);

function PptxFallback({ filePath }: { filePath: string }) {
  const { t } = useI18n();
  const open = () => {
    openPath(filePath).catch((error: unknown) => log.error("Failed to open with default app:", error));
  };
  const reveal = () => {
    revealItemInDir(filePath).catch((error: unknown) => log.error("Failed to reveal in dir:", error));
  };
  const button = "rounded-md border border-(--tarnix-border) px-3 py-1.5 hover:bg-(--tarnix-bg-hover)";
  return (
    <div data-slot="pptx-fallback" className="flex h-full min-h-32 flex-col items-center justify-center gap-3 p-6 text-center text-sm text-(--tarnix-text-secondary)">
      <Presentation aria-hidden="true" className="size-10 text-(--tarnix-text-tertiary)" />
      <p className="font-medium break-all text-(--tarnix-text-primary)">{fileName(filePath)}</p>
      <p>{t.panel.pptxPreviewUnavailable}</p>
      <div className="flex flex-wrap justify-center gap-2">
        <button type="button" onClick={open} className={button}>
          {t.panel.openWithPowerPoint}
        </button>
        <button type="button" onClick={reveal} className={button}>
          {t.panel.showInFinder}
        </button>
      </div>
    </div>
  );
}

export default function PptxPreview({ filePath }: { filePath: string }) {
  return <OfficeFramePreview kind="pptx" filePath={filePath} onError={logFailure} failure={() => <PptxFallback filePath={filePath} />} />;
}
