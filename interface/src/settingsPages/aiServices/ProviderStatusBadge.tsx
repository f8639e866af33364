import { Check, CircleDashed, Loader2, X } from "lucide-react";
import { useI18n } from "../../i18n";
import type { ModelProvider } from "../../settings/types";

/** The provider's connection status in one short line. */
export function ProviderStatusBadge({ provider }: { provider: ModelProvider }) {
  const { t } = useI18n();
  const texts = t.settings;
  const base = "inline-flex items-center gap-1 text-[11px]";
  switch (provider.status) {
    case "verified":
      return (
        <span data-status="verified" className={`${base} text-green-600`}>
          <Check className="size-3" />
          {provider.statusLatency !== undefined ? `${provider.statusLatency}ms` : texts.statusConnected}
        </span>
      );
    case "failed":
      return (
        <span data-status="failed" title={provider.statusMessage} className={`${base} text-red-500`}>
          <X className="size-3" />
          {texts.statusFailed}
        </span>
      );
    case "checking":
      return (
        <span data-status="checking" className={`${base} text-(--tarnix-text-tertiary)`}>
          <Loader2 className="size-3 animate-spin" />
          {texts.validating}
        </span>
      );
    default:
      return (
        <span data-status="unchecked" className={`${base} text-(--tarnix-text-muted)`}>
          <CircleDashed className="size-3" />
          {texts.statusUnchecked}
        </span>
      );
  }
}
