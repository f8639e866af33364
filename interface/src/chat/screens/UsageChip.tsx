import { usageChip } from "../statusBars";
import { useI18n } from "../../i18n";
import { useUsageStatsStore } from "../../usage/usageStatsStore";

export interface UsageChipProps {
  conversationId: string;
}

export function UsageChip({ conversationId }: UsageChipProps) {
  const { t, locale } = useI18n();
  const totals = useUsageStatsStore((s) => (Object.hasOwn(s.conversationTotals, conversationId) ? s.conversationTotals[conversationId] : undefined));
  const chip = usageChip(totals, t.chat, locale);
  if (chip === null) return null;
  return (
    <span data-usage-chip="" title={chip.tooltip} className="text-xs text-(--tarnix-text-tertiary)">
      {chip.text}
    </span>
  );
}
