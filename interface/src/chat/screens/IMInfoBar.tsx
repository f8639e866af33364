import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Ellipsis } from "lucide-react";
import { followStore, peekCardService } from "../cardServices";
import { imCapabilityOf, imRounds, imStartedTime } from "../statusBars";
import type { Conversation } from "../store/types";
import { useI18n } from "../../i18n";
import { useIMCapabilityLabels, type ImCapability } from "../../components/ui/imCapability";

const imChannels = followStore("useIMChannelStore");

export interface IMInfoBarProps {
  conversation: Pick<Conversation, "id" | "title" | "createdAt" | "messages" | "imPlatform" | "imChannelId">;
}

export function IMInfoBar({ conversation }: IMInfoBarProps) {
  const { t } = useI18n();
  const capabilityLabels = useIMCapabilityLabels();
  const state = useSyncExternalStore(imChannels.subscribe, imChannels.getSnapshot);
  const [menuOpen, setMenuOpen] = useState(false);
  const popover = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!menuOpen) return;
    const closeOutside = (event: MouseEvent) => {
      if (popover.current && !popover.current.contains(event.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", closeOutside);
    return () => document.removeEventListener("mousedown", closeOutside);
  }, [menuOpen]);

  const platform = conversation.imPlatform;
  if (!platform) return null;

  const session = Object.values(state?.sessions ?? {}).find((s) => s.conversationId === conversation.id);
  const channel = conversation.imChannelId && state?.channels && Object.hasOwn(state.channels, conversation.imChannelId) ? state.channels[conversation.imChannelId] : undefined;
  const displayName = peekCardService("getImPlatformDisplayName")?.(platform) ?? platform;
  const shortLabel = peekCardService("getImPlatformShortLabel")?.(platform) ?? platform.slice(0, 2).toUpperCase();
  const rounds = imRounds(conversation, session);
  const capability = imCapabilityOf(session, channel);
  const capabilityLabel = Object.hasOwn(capabilityLabels, capability) ? capabilityLabels[capability as ImCapability] : capability;

  const endSession = () => {
    // The system's confirmation dialog; without one nothing is ended.
    if (!session || typeof window.confirm !== "function" || !window.confirm(t.imChannel.infoBarEndConfirm)) return;
    peekCardService("useIMChannelStore")?.getState().removeSession(session.key);
    setMenuOpen(false);
  };

  return (
    <div data-im-info-bar="" className="relative flex items-center gap-2 rounded-md bg-(--tarnix-bg-muted) px-3 py-1.5 text-xs">
      <span data-im-badge="" className="rounded bg-(--tarnix-clay) px-1.5 py-0.5 text-[10px] font-medium text-white">
        {shortLabel}
      </span>
      <span className="truncate font-medium text-(--tarnix-text-primary)">{conversation.title || displayName}</span>
      <span className="text-(--tarnix-text-tertiary)">·</span>
      <span className="text-(--tarnix-text-secondary)">{displayName}</span>
      <span data-im-rounds="" className="text-(--tarnix-text-tertiary)">{`${rounds} ${t.imChannel.infoBarRounds}`}</span>
      <button
        type="button"
        aria-label={t.imChannel.infoBarCapability}
        aria-expanded={menuOpen}
        onClick={() => setMenuOpen((open) => !open)}
        className="ml-auto rounded p-0.5 hover:bg-(--tarnix-bg-hover)"
      >
        <Ellipsis className="size-4" />
      </button>
      {menuOpen && (
        <div ref={popover} data-im-popover="" className="absolute top-full right-0 z-50 mt-1 w-64 rounded-lg border border-(--tarnix-border-subtle) bg-(--tarnix-bg-elevated) p-3 shadow-lg">
          <dl className="m-0 grid grid-cols-[auto_1fr] gap-x-3 gap-y-1">
            <dt className="text-(--tarnix-text-tertiary)">{t.imChannel.infoBarCapability}</dt>
            <dd className="m-0">{capabilityLabel}</dd>
            <dt className="text-(--tarnix-text-tertiary)">{t.imChannel.infoBarStarted}</dt>
            <dd className="m-0">{imStartedTime(conversation.createdAt)}</dd>
            <dt className="text-(--tarnix-text-tertiary)">{t.imChannel.infoBarRounds}</dt>
            <dd className="m-0">{rounds}</dd>
            {session?.chatName && (
              <>
                <dt className="text-(--tarnix-text-tertiary)">群组</dt>
                <dd className="m-0">{session.chatName}</dd>
              </>
            )}
          </dl>
          {session && (
            <button type="button" onClick={endSession} className="mt-2 w-full rounded border border-red-200 px-2 py-1 text-red-600 hover:bg-red-50">
              {t.imChannel.infoBarEndSession}
            </button>
          )}
        </div>
      )}
    </div>
  );
}
