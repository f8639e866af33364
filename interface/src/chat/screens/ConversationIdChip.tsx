import { Check, Copy } from "lucide-react";
import { useI18n } from "../../i18n";
import { useCopiedText } from "./useCopiedText";

/** How long the chip shows that the id was copied. */
const COPIED_MS = 1500;

export interface ConversationIdChipProps {
  conversationId: string;
}

export function ConversationIdChip({ conversationId }: ConversationIdChipProps) {
  const { t } = useI18n();
  const { copied, copy: copyText } = useCopiedText(COPIED_MS);
  const copy = () => copyText(conversationId);

  return (
    <button
      type="button"
      data-conversation-id-chip=""
      title={t.chat.copyConvIdTooltip}
      aria-label={t.chat.copyConvIdTooltip}
      onClick={copy}
      className="inline-flex items-center gap-1 font-mono text-xs text-(--tarnix-text-tertiary) hover:text-(--tarnix-text-secondary)"
    >
      {copied ? (
        <>
          <Check className="size-3 text-(--tarnix-success)" />
          <span>{t.chat.copyConvIdCopied}</span>
        </>
      ) : (
        <>
          <span>{`#${conversationId.slice(0, 8)}`}</span>
          <Copy className="size-3" />
        </>
      )}
    </button>
  );
}
