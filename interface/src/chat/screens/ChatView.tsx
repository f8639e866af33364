import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { ArrowDown } from "lucide-react";
import { useChatStore } from "../store/chatStore";
import { sendMessage } from "../sending";
import { regroupMessages } from "../turns";
import type { Conversation, Message } from "../store/types";
import { useI18n } from "../../i18n";
import { ApprovalCards } from "./ApprovalCards";
import { BackgroundAgentsBar } from "./BackgroundAgentsBar";
import { Composer } from "./Composer";
import { ComputerUseBar } from "./ComputerUseBar";
import { ContextWarningBar } from "./ContextWarningBar";
import { ConversationIdChip } from "./ConversationIdChip";
import { IMInfoBar } from "./IMInfoBar";
import { TaskOriginChip } from "./TaskOriginChip";
import { PulsingDots, TurnGroup } from "./TurnGroup";
import { UsageChip } from "./UsageChip";
import { useListWindow } from "./useListWindow";
import { useStickToBottom } from "./useStickToBottom";
import { WelcomePage } from "./WelcomePage";

type SendAction = Parameters<typeof Composer>[0]["onSend"];

// The footer's parts change with their own inputs, not with every message.
const FooterComposer = memo(Composer);

function Skeleton() {
  return (
    <div className="flex h-full flex-col gap-4 px-8 pt-10" data-chat-view="loading" aria-busy="true">
      <div className="flex gap-3">
        <div className="size-7 animate-pulse rounded-full bg-(--tarnix-bg-muted)" />
        <div className="flex flex-1 flex-col gap-2">
          <div className="h-3 w-2/3 animate-pulse rounded bg-(--tarnix-bg-muted)" />
          <div className="h-3 w-1/2 animate-pulse rounded bg-(--tarnix-bg-muted)" />
          <div className="h-3 w-3/5 animate-pulse rounded bg-(--tarnix-bg-muted)" />
        </div>
      </div>
    </div>
  );
}

/** The turn groups of the messages; a group whose messages did not change stays the same array. */
function useTurnGroups(messages: readonly Message[]): Message[][] {
  const previous = useRef<Message[][]>([]);
  return useMemo(() => {
    previous.current = regroupMessages(messages, previous.current);
    return previous.current;
  }, [messages]);
}

const groupKey = (messages: readonly Message[], i: number) => messages[0]?.loopId ?? messages[0]?.id ?? String(i);

/**
 * The scrolling list of turns. Only the turns near the viewport are in the
 * page; the others are spacers of their (measured or estimated) height.
 */
function MessageList({
  conversation,
  containerRef,
}: {
  conversation: Conversation;
  containerRef: (element: HTMLElement | null) => void;
}) {
  const { t } = useI18n();
  const groups = useTurnGroups(conversation.messages);
  const keys = useMemo(() => groups.map((messages, i) => groupKey(messages, i)), [groups]);
  const [container, setContainer] = useState<HTMLElement | null>(null);
  const bothRefs = useCallback(
    (element: HTMLElement | null) => {
      containerRef(element);
      setContainer(element);
    },
    [containerRef],
  );
  const { window: shown, itemRef } = useListWindow(container, keys, conversation.id);
  const running = conversation.status === "running";
  const onlyUserMessages = running && groups.every((g) => g.every((m) => m.role === "user"));

  const rendered: React.ReactNode[] = [];
  for (let i = shown.start; i < shown.end; i++) {
    const messages = groups[i];
    const key = keys[i];
    if (!messages || key === undefined) continue;
    rendered.push(
      <div key={key} ref={itemRef(key)} data-list-item={key} className={i > 0 ? "pt-6" : undefined}>
        <TurnGroup messages={messages} isLastGroup={i === groups.length - 1} />
      </div>,
    );
  }

  return (
    <div ref={bothRefs} className="h-full overflow-y-auto [overflow-anchor:none]" data-message-list="">
      <div className="mx-auto flex w-full max-w-3xl flex-col px-6 py-6">
        {shown.before > 0 && <div aria-hidden="true" style={{ height: shown.before }} data-list-spacer="before" />}
        {rendered}
        {shown.after > 0 && <div aria-hidden="true" style={{ height: shown.after }} data-list-spacer="after" />}
        {running && onlyUserMessages && (
          <div className="mt-6 flex items-center gap-1.5 text-sm text-(--tarnix-text-tertiary)" data-chat-thinking="">
            {t.chat.thinking}
            <PulsingDots />
          </div>
        )}
      </div>
    </div>
  );
}

function ConversationPage({
  conversation,
  onSend,
  stick,
}: {
  conversation: Conversation;
  onSend: SendAction;
  stick: ReturnType<typeof useStickToBottom>;
}) {
  const { t } = useI18n();
  const stop = useCallback(() => useChatStore.getState().cancelStreaming(conversation.id), [conversation.id]);

  return (
    <div className="flex h-full flex-col" data-chat-view="conversation">
      <ApprovalCards conversationId={conversation.id} />
      {conversation.imPlatform ? (
        <IMInfoBar conversation={conversation} />
      ) : (
        (conversation.scheduledTaskId || conversation.triggerId) && <TaskOriginChip conversation={conversation} />
      )}
      <ComputerUseBar onStop={stop} />
      <div className="relative min-h-0 flex-1">
        <MessageList conversation={conversation} containerRef={stick.containerRef} />
        {!stick.isAtBottom && (
          <button
            type="button"
            aria-label={t.chat.scrollToBottom}
            title={t.chat.scrollToBottom}
            onClick={stick.scrollToBottom}
            className="absolute bottom-3 left-1/2 flex size-8 -translate-x-1/2 items-center justify-center rounded-full border border-(--tarnix-border) bg-(--tarnix-bg-card) text-(--tarnix-text-secondary) shadow-md hover:bg-(--tarnix-bg-hover)"
          >
            <ArrowDown className="size-4" />
          </button>
        )}
      </div>
      <div className="mx-auto flex w-full max-w-3xl flex-col gap-2 px-6 pb-3">
        <ContextWarningBar conversation={conversation} />
        <BackgroundAgentsBar conversation={conversation} />
        <FooterComposer variant="chat" onSend={onSend} />
        <div className="flex items-center justify-center gap-1.5 text-[11px] text-(--tarnix-text-placeholder)">
          <UsageChip conversationId={conversation.id} />
          <span>{t.chat.disclaimer}</span>
          <span>·</span>
          <ConversationIdChip conversationId={conversation.id} />
        </div>
      </div>
    </div>
  );
}

/**
 * The main view while the frame shows the chat: a placeholder while the
 * active conversation loads, the welcome page for a new or empty one, else
 * the conversation with its bars, turns and composer.
 */
export function ChatView() {
  const activeId = useChatStore((s) => s.activeConversationId);
  const conversation = useChatStore((s) => (s.activeConversationId ? s.conversations[s.activeConversationId] : undefined));
  const stick = useStickToBottom(conversation?.status === "running");
  const { resetToBottom, scrollToBottom } = stick;

  const onSend = useCallback<SendAction>(
    (text, images, workspacePath) => sendMessage(text, images, workspacePath, { resetToBottom }),
    [resetToBottom],
  );

  const showsConversation = conversation !== undefined && conversation.messages.length > 0;
  // A newly shown conversation starts at its end, before it is painted.
  useLayoutEffect(() => {
    if (showsConversation) scrollToBottom();
  }, [activeId, showsConversation, scrollToBottom]);

  if (activeId && !conversation) return <Skeleton />;
  if (!conversation || conversation.messages.length === 0) {
    // A first run can ask before its message shows (a skill's commands while its prompt is built).
    return (
      <>
        {conversation && <ApprovalCards conversationId={conversation.id} />}
        <WelcomePage onSend={onSend} />
      </>
    );
  }
  return <ConversationPage conversation={conversation} onSend={onSend} stick={stick} />;
}
