// The column at the right edge of the chat screen: the run's progress, the
// workspace with its instructions and the files the conversation touched,
// the activity log, or the preview of one file instead.

import { lazy, Suspense, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { Loader2 } from "lucide-react";
import { useI18n } from "../i18n";
import { cn } from "../base/utils";
import { useSettingsStore } from "../settings/settingsStore";
import { useActiveConversation, useChatStore } from "../chat/store/chatStore";
import { useFilePreviewStore } from "../chat/store/filePreviewStore";
import { ScrollArea } from "../components/ui/ScrollArea";
import { ActivityLogSection } from "./ActivityLogSection";
import { TaskProgressSection } from "./TaskProgressSection";
import { WorkspaceSection } from "./WorkspaceSection";
import { draggedWidth, panelWidth } from "./panelLayout";

// The preview and its readers load when the first file is previewed.
const FilePreview = lazy(() => import("./FilePreview").then((m) => ({ default: m.FilePreview })));

function PreviewLoading() {
  return (
    <div data-preview-loading="" aria-busy="true" className="flex flex-1 items-center justify-center">
      <Loader2 className="size-5 animate-spin text-(--tarnix-text-tertiary)" />
    </div>
  );
}

/** Opens and closes the panel as conversations and previews change. */
function usePanelFollowsConversation(): void {
  const conversationId = useChatStore((s) => s.activeConversationId);
  const conversation = useActiveConversation();
  const hasMessages = (conversation?.messages.length ?? 0) > 0;
  const hasWorkspace = Boolean(conversation?.workspacePath);
  const previewPath = useFilePreviewStore((s) => s.previewFilePath);
  const openedFor = useRef(new Set<string>());
  const first = useRef(true);

  // A new active conversation: the preview closes; without a folder the panel folds.
  useEffect(() => {
    if (first.current) {
      first.current = false;
    } else {
      useFilePreviewStore.getState().closePreview();
    }
    const settings = useSettingsStore.getState();
    const active = useChatStore.getState().activeConversationId;
    const current = active ? useChatStore.getState().conversations[active] : undefined;
    if (current && !current.workspacePath && !settings.rightPanelCollapsed) settings.setRightPanelCollapsed(true);
  }, [conversationId]);

  // Once per conversation: messages and a folder open a folded panel.
  useEffect(() => {
    if (!conversationId || !hasMessages || !hasWorkspace || openedFor.current.has(conversationId)) return;
    openedFor.current.add(conversationId);
    const settings = useSettingsStore.getState();
    if (settings.rightPanelCollapsed) settings.setRightPanelCollapsed(false);
  }, [conversationId, hasMessages, hasWorkspace]);

  // A preview opening unfolds the panel and folds the sidebar.
  useEffect(() => {
    if (previewPath === null) return;
    const settings = useSettingsStore.getState();
    if (settings.rightPanelCollapsed) settings.setRightPanelCollapsed(false);
    if (!settings.sidebarCollapsed) settings.toggleSidebar();
  }, [previewPath]);
}

export function RightPanel() {
  const { t } = useI18n();
  const viewMode = useSettingsStore((s) => s.viewMode);
  const collapsed = useSettingsStore((s) => s.rightPanelCollapsed);
  const conversation = useActiveConversation();
  const previewPath = useFilePreviewStore((s) => s.previewFilePath);
  const [customWidth, setCustomWidth] = useState<number | null>(null);
  const [dragging, setDragging] = useState(false);
  const asideRef = useRef<HTMLElement>(null);
  usePanelFollowsConversation();

  // Opening or closing a preview drops a dragged width.
  useEffect(() => setCustomWidth(null), [previewPath]);

  const hasMessages = (conversation?.messages.length ?? 0) > 0;
  const shown = viewMode === "chat" && !collapsed && (hasMessages || previewPath !== null);
  const width = panelWidth(previewPath, customWidth);

  const startDrag = (event: ReactMouseEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    const startX = event.clientX;
    const startWidth = asideRef.current?.getBoundingClientRect().width || width;
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = "col-resize";
    body.userSelect = "none";
    setDragging(true);
    const onMove = (move: MouseEvent) => setCustomWidth(draggedWidth(startWidth, startX, move.clientX));
    const onUp = () => {
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
      setDragging(false);
      document.removeEventListener("mousemove", onMove);
      document.removeEventListener("mouseup", onUp);
    };
    document.addEventListener("mousemove", onMove);
    document.addEventListener("mouseup", onUp);
  };

  if (!shown) return null;
  return (
    <aside
      ref={asideRef}
      data-frame-area="right-panel"
      data-slot="right-panel"
      data-dragging={dragging}
      style={{ width }}
      className={cn(
        "relative flex h-full shrink-0 flex-col border-l border-(--tarnix-border) bg-(--tarnix-bg-base) pt-8",
        !dragging && "transition-[width] duration-200",
      )}
    >
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label={t.panel.resizePanel}
        data-slot="panel-resize-handle"
        onMouseDown={startDrag}
        className="absolute inset-y-0 left-0 z-10 w-1.5 -translate-x-1/2 cursor-col-resize hover:bg-blue-200"
      />
      {previewPath !== null ? (
        <Suspense fallback={<PreviewLoading />}>
          <FilePreview />
        </Suspense>
      ) : (
        <ScrollArea className="min-h-0 flex-1">
          <TaskProgressSection />
          <WorkspaceSection />
          <hr className="mx-3 border-(--tarnix-border)" />
          <ActivityLogSection />
        </ScrollArea>
      )}
    </aside>
  );
}
