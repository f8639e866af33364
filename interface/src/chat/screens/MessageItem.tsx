import { memo, useEffect, useRef, useState } from "react";
import { Check, Copy, Pencil, RefreshCw, Trash2 } from "lucide-react";
import { useChatStore } from "../store/chatStore";
import { formatRelativeTime } from "../relativeTime";
import { editAndResend, regenerate } from "../sending";
import { messageImages, messageText, splitAttachmentMarkers } from "../turns";
import type { Message } from "../store/types";
import { useI18n } from "../../i18n";
import { useCopiedText } from "./useCopiedText";
import { cn } from "../../base/utils";
import { Tooltip, TooltipContent, TooltipTrigger } from "../../components/ui/Tooltip";
import { useFitHeight } from "../../components/ui/useFitHeight";
import { AttachmentChip } from "./AttachmentChip";
import { MarkdownView } from "./MarkdownView";
import { MessageImage } from "./MessageImage";

export interface MessageItemProps {
  message: Message;
  hideAvatar?: boolean;
  actionsOnly?: boolean;
}

/** Removes a message as the delete action does: a whole run, a run's answers, or the message alone. */
export function deleteMessageOf(conversationId: string, message: Message): void {
  const chat = useChatStore.getState();
  if (!message.loopId) {
    chat.deleteMessage(conversationId, message.id);
    return;
  }
  if (message.role === "user") {
    chat.deleteLoopMessages(conversationId, message.loopId);
    return;
  }
  const answers = (chat.conversations[conversationId]?.messages ?? []).filter(
    (m) => m.loopId === message.loopId && m.role === "assistant",
  );
  for (const answer of answers) chat.deleteMessage(conversationId, answer.id);
}

function MessageTimestamp({ timestamp }: { timestamp: number }) {
  return (
    <span title={new Date(timestamp).toLocaleString()} className="text-[11px] text-(--tarnix-text-placeholder)">
      {formatRelativeTime(timestamp)}
    </span>
  );
}

function ActionButton({ label, onClick, children }: { label: string; onClick: () => void; children: React.ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          aria-label={label}
          onClick={onClick}
          className="rounded p-1 text-(--tarnix-text-tertiary) transition-colors hover:bg-(--tarnix-bg-hover) hover:text-(--tarnix-text-primary)"
        >
          {children}
        </button>
      </TooltipTrigger>
      <TooltipContent>{label}</TooltipContent>
    </Tooltip>
  );
}

function ActionRow({ message, conversationId, onEdit }: { message: Message; conversationId: string; onEdit: () => void }) {
  const { t } = useI18n();
  const { copied, copy: copyText } = useCopiedText(2000);
  const copy = () => copyText(messageText(message));
  return (
    <div className="flex items-center gap-0.5" data-message-actions="">
      <ActionButton label={t.chat.copy} onClick={copy}>
        {copied ? <Check className="size-3.5" /> : <Copy className="size-3.5" />}
      </ActionButton>
      {message.role === "user" && (
        <ActionButton label={t.chat.edit} onClick={onEdit}>
          <Pencil className="size-3.5" />
        </ActionButton>
      )}
      {message.role === "assistant" && (
        <ActionButton label={t.chat.regenerate} onClick={() => void regenerate(conversationId, message.id)}>
          <RefreshCw className="size-3.5" />
        </ActionButton>
      )}
      <ActionButton label={t.common.delete} onClick={() => deleteMessageOf(conversationId, message)}>
        <Trash2 className="size-3.5" />
      </ActionButton>
    </div>
  );
}

/** The tallest the edit box of a message grows (px) before it scrolls. */
const EDITOR_MAX_HEIGHT = 320;

function MessageEditor({ text, onCancel, onSave }: { text: string; onCancel: () => void; onSave: (text: string) => void }) {
  const { t } = useI18n();
  const [value, setValue] = useState(text);
  const area = useRef<HTMLTextAreaElement | null>(null);
  useEffect(() => area.current?.focus(), []);
  useFitHeight(area, value, EDITOR_MAX_HEIGHT);
  return (
    <div className="flex w-[32rem] max-w-full flex-col gap-2">
      <textarea
        ref={area}
        value={value}
        onChange={(e) => setValue(e.target.value)}
        rows={2}
        className="w-full resize-none rounded-md bg-white px-2 py-1.5 text-sm text-(--tarnix-text-primary) outline-none"
      />
      <div className="flex justify-end gap-2 text-xs">
        <button type="button" onClick={onCancel} className="rounded-md px-2.5 py-1 hover:bg-white/20">
          {t.common.cancel}
        </button>
        <button
          type="button"
          onClick={() => onSave(value)}
          className="rounded-md bg-white px-2.5 py-1 font-medium text-(--tarnix-clay) hover:bg-white/90"
        >
          {t.chat.saveAndResend}
        </button>
      </div>
    </div>
  );
}

/**
 * A user message's bubble with its pictures, attachments and text, or (with
 * `actionsOnly`) the actions and time of an answer. The actions show while
 * the pointer is over the message and not while the conversation runs.
 */
export const MessageItem = memo(function MessageItem({ message, actionsOnly = false }: MessageItemProps) {
  const conversationId = useChatStore((s) => s.activeConversationId);
  const running = useChatStore((s) =>
    s.activeConversationId ? s.conversations[s.activeConversationId]?.status === "running" : false,
  );
  const [editing, setEditing] = useState(false);
  const text = messageText(message);

  const footer = (
    <div
      className={cn(
        "flex items-center gap-2 opacity-0 transition-opacity group-hover/message:opacity-100",
        message.role === "user" && "justify-end",
      )}
    >
      {!running && conversationId && (
        <ActionRow message={message} conversationId={conversationId} onEdit={() => setEditing(true)} />
      )}
      <MessageTimestamp timestamp={message.timestamp} />
    </div>
  );

  if (actionsOnly || message.role !== "user") {
    return (
      <div className="group/message" data-message-id={message.id}>
        {footer}
      </div>
    );
  }

  const { cleanText, attachmentPaths } = splitAttachmentMarkers(text);
  const images = messageImages(message);
  const save = (edited: string) => {
    setEditing(false);
    if (conversationId) void editAndResend(conversationId, message.id, edited);
  };

  return (
    <div className="group/message flex flex-col items-end gap-1" data-message-id={message.id} data-role="user">
      <div className="flex max-w-[85%] flex-col gap-2 rounded-2xl rounded-br-md bg-(--tarnix-clay) px-3.5 py-2.5 text-white">
        {!editing && images.length > 0 && (
          <div className="flex flex-wrap gap-1.5">
            {images.map((block, i) => (
              <MessageImage key={i} block={block} />
            ))}
          </div>
        )}
        {!editing && attachmentPaths.length > 0 && (
          <div className="flex flex-wrap gap-1.5">
            {attachmentPaths.map((path, i) => (
              <AttachmentChip key={`${i}-${path}`} path={path} />
            ))}
          </div>
        )}
        {message.delegateAgent && (
          <span className="self-start rounded bg-white/20 px-1.5 py-0.5 text-xs">@{message.delegateAgent.name}</span>
        )}
        {editing ? (
          <MessageEditor text={text} onCancel={() => setEditing(false)} onSave={save} />
        ) : (
          (message.skill || cleanText) && (
            <div className="flex flex-col gap-1">
              {message.skill && (
                <span className="self-start rounded bg-white/20 px-1.5 py-0.5 font-mono text-xs">/{message.skill.name}</span>
              )}
              {cleanText && <MarkdownView content={cleanText} variant="user" />}
            </div>
          )
        )}
      </div>
      {footer}
    </div>
  );
});
