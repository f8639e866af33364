import { TriangleAlert } from "lucide-react";
import { contextWarningOf } from "../statusBars";
import type { Conversation } from "../store/types";
import { useChatStore } from "../store/chatStore";
import { useI18n } from "../../i18n";
import { useWorkspaceStore } from "../../workspace/workspaceStore";

export interface ContextWarningBarProps {
  conversation: Pick<Conversation, "contextWarningLevel">;
}

export function ContextWarningBar({ conversation }: ContextWarningBarProps) {
  const { t } = useI18n();
  const warning = contextWarningOf(conversation.contextWarningLevel);
  if (warning === "none") return null;

  if (warning === "critical") {
    return (
      <div data-context-warning="critical" className="flex items-center gap-2 rounded-md bg-red-50 px-3 py-1.5 text-xs text-red-700">
        <TriangleAlert className="size-3.5 shrink-0" />
        <span>{t.chat.contextCritical}</span>
      </div>
    );
  }
  const startNewChat = () => useChatStore.getState().createConversation(useWorkspaceStore.getState().currentPath);
  return (
    <div data-context-warning="warning" className="flex items-center gap-2 rounded-md bg-amber-50 px-3 py-1.5 text-xs text-amber-800">
      <TriangleAlert className="size-3.5 shrink-0" />
      <span className="flex-1">{t.chat.contextWarning}</span>
      <button type="button" onClick={startNewChat} className="shrink-0 rounded border border-amber-300 px-2 py-0.5 hover:bg-amber-100">
        {t.chat.contextNewChatBtn}
      </button>
    </div>
  );
}
