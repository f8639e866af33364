// What a document viewer shows while it reads and renders, and in place of a
// document it could not show.

import { Loader2 } from "lucide-react";
import { useI18n } from "../../i18n";

export function DocumentSpinner() {
  const { t } = useI18n();
  return (
    <div data-slot="preview-loading" role="status" className="flex h-full min-h-32 flex-col items-center justify-center gap-2 text-sm text-(--tarnix-text-tertiary)">
      <Loader2 aria-hidden="true" className="size-5 animate-spin" />
      <span>{t.panel.loadingDocument}</span>
    </div>
  );
}

export function DocumentFailure({ message }: { message: string }) {
  return (
    <div data-slot="preview-error" className="flex h-full min-h-32 items-center justify-center p-4">
      <p className="text-center text-sm break-words text-red-600">{message}</p>
    </div>
  );
}
