/** What the Recents rows and the projects section share: menus, the rename field, opening and exporting. */

import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { useChatStore } from "../chat/store/chatStore";
import { callService } from "../chat/store/services";
import type { ConversationIndexEntry } from "../chat/store/types";
import { cn } from "../base/utils";
import { useSettingsStore } from "../settings/settingsStore";
import { keepInside } from "./recents";

export function exportFileName(entry: { id: string; title: string }): string {
  return `tarnix-conversation-${entry.title === "" ? entry.id : entry.title}.tarnix.json`;
}

/** A menu drawn at a point and then moved, when needed, to stay 8 px inside the window. */
export function PointMenu({
  at,
  label,
  room,
  children,
}: {
  at: { x: number; y: number };
  label: string;
  /** Room kept from the window's right edge and bottom where the menu opens (px). */
  room?: { right: number; bottom: number };
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const x = room ? Math.min(at.x, window.innerWidth - room.right) : at.x;
  const y = room ? Math.min(at.y, window.innerHeight - room.bottom) : at.y;
  const [place, setPlace] = useState({ left: x, top: y });
  useLayoutEffect(() => {
    const rect = ref.current?.getBoundingClientRect();
    if (!rect) return;
    setPlace(keepInside(x, y, { width: rect.width, height: rect.height }, { width: window.innerWidth, height: window.innerHeight }));
  }, [x, y]);
  return (
    <div
      ref={ref}
      role="menu"
      aria-label={label}
      data-slot="conversation-menu"
      style={{ position: "fixed", left: place.left, top: place.top }}
      className="z-50 min-w-44 rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-elevated) p-1 text-sm shadow-lg"
      onMouseDown={(e) => e.stopPropagation()}
    >
      {children}
    </div>
  );
}

export function MenuItem({
  onSelect,
  danger,
  active,
  children,
  ...rest
}: {
  onSelect: () => void;
  danger?: boolean;
  active?: boolean;
  children: ReactNode;
  onMouseEnter?: () => void;
}) {
  return (
    <button
      type="button"
      role="menuitem"
      aria-current={active ? "true" : undefined}
      className={cn(
        "flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-(--tarnix-bg-hover)",
        danger && "text-(--tarnix-danger)",
        active && "bg-(--tarnix-bg-active)",
      )}
      onClick={onSelect}
      {...rest}
    >
      {children}
    </button>
  );
}

/** Closes a menu on any press outside it. */
export function useCloseOnPress(open: boolean, close: () => void): void {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const onDown = () => latest.current();
    window.addEventListener("mousedown", onDown);
    window.addEventListener("contextmenu", onDown, true);
    return () => {
      window.removeEventListener("mousedown", onDown);
      window.removeEventListener("contextmenu", onDown, true);
    };
  }, [open]);
}

/** The inline field that renames a conversation: Enter or leaving saves a changed, non-empty title; Escape cancels. */
export function RenameField({ entry, onDone }: { entry: ConversationIndexEntry; onDone: () => void }) {
  const [text, setText] = useState(entry.title);
  const finished = useRef(false);
  const finish = (save: boolean) => {
    if (finished.current) return;
    finished.current = true;
    const title = text.trim();
    if (save && title !== "" && title !== entry.title) useChatStore.getState().renameConversation(entry.id, title);
    onDone();
  };
  return (
    <input
      autoFocus
      data-slot="rename-field"
      aria-label={entry.title}
      value={text}
      className="min-w-0 flex-1 rounded border border-(--tarnix-border) bg-transparent px-1 text-sm"
      onChange={(e) => setText(e.target.value)}
      onClick={(e) => e.stopPropagation()}
      onBlur={() => finish(true)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(true);
        else if (e.key === "Escape") finish(false);
      }}
    />
  );
}

/** Opens a conversation in the chat view; an error status is cleared at once. */
export function openConversation(id: string): void {
  const chat = useChatStore.getState();
  void chat.switchConversation(id);
  useSettingsStore.getState().setViewMode("chat");
  callService("useNoticeBadgeStore", "clearing notice counts", (b) => b.getState().clear(id));
  if (chat.conversations[id]?.status === "error") chat.clearCompletedStatus(id);
}

/** Loads the conversation and answers it for the export dialog. */
export async function exportTarget(id: string): Promise<{ id: string; fileName: string } | null> {
  await useChatStore.getState().loadConversation(id);
  const entry = useChatStore.getState().conversationIndex[id];
  return entry ? { id, fileName: exportFileName(entry) } : null;
}

