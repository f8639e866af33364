import { Download } from "lucide-react";
import { useI18n } from "../../i18n";

export interface ImportedShareBadgeProps {
  /** When the conversation was imported (ms); unknown when absent. */
  importedAt?: number;
}

/** Marks a conversation that came from a share bundle. */
export function ImportedShareBadge({ importedAt }: ImportedShareBadgeProps) {
  const { t, format, locale } = useI18n();
  const known = typeof importedAt === "number" && Number.isFinite(importedAt);
  const label = known
    ? format(t.share.importedBadgeWithDate, { date: new Date(importedAt).toLocaleDateString(locale) })
    : t.share.importedBadge;
  return (
    <span data-slot="imported-share-badge" role="img" aria-label={label} title={label} className="inline-flex items-center text-(--tarnix-text-tertiary)">
      <Download size={12} aria-hidden="true" />
    </span>
  );
}
