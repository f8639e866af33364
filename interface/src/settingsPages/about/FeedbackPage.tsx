import { Mail, MessageSquareHeart } from "lucide-react";
import { buildSettings } from "../../base/buildSettings";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { openUrl } from "../../platform/opener";

const log = createLogger("FeedbackPage");

export function FeedbackPage() {
  const { t } = useI18n();
  const address = buildSettings().feedbackAddress;
  const mailto = `mailto:${address}`;
  return (
    <div className="mx-auto flex w-full max-w-md flex-col items-center gap-4 py-10 text-center">
      <div className="flex size-14 items-center justify-center rounded-2xl bg-(--tarnix-clay-bg) text-(--tarnix-clay)">
        <MessageSquareHeart className="size-7" />
      </div>
      <h2 className="text-lg font-semibold text-(--tarnix-text-primary)">{t.about.feedback}</h2>
      <p className="text-sm text-(--tarnix-text-secondary)">{t.about.feedbackDesc}</p>
      <a
        href={mailto}
        onClick={(event) => {
          // The main window never navigates away; the mail program is opened through the host.
          event.preventDefault();
          openUrl(mailto).catch((error: unknown) => log.warn("Failed to open the mail link:", error));
        }}
        className="inline-flex items-center gap-2 rounded-lg border border-(--tarnix-border) px-4 py-2 text-sm text-(--tarnix-text-primary) hover:bg-(--tarnix-bg-hover)"
      >
        <Mail className="size-4" />
        <span>
          请发送邮件至 <span className="font-mono font-bold">{address}</span>（岚朵奇）
        </span>
      </a>
    </div>
  );
}
