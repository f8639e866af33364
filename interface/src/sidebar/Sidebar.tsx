import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import {
  ChevronDown,
  ChevronRight,
  CircleHelp,
  Clock,
  FileUp,
  Plus,
  Search,
  Settings,
  Trash2,
  Wrench,
  X,
} from "lucide-react";
import { AVATAR_LOGO_DATA_URL } from "../components/avatarLogo";
import { ShellDialogs, useShellDialogs } from "../components/ShellDialogs";
import { useChatStore } from "../chat/store/chatStore";
import type { ConversationIndexEntry, ConversationStatus } from "../chat/store/types";
import { cn } from "../base/utils";
import { useI18n } from "../i18n";
import { isMac } from "../platform";
import { createLogger } from "../platform/logger";
import { useProjectsStore } from "../projects/projectsStore";
import { useSettingsStore } from "../settings/settingsStore";
import { ImportedShareBadge } from "../sharing/screens/ImportedShareBadge";
import { deleteWithUndo, finishDeletion, finishEarlierDeletions, undoDeletion, type PendingDeletion } from "./deletion";
import { ProjectsSection } from "./ProjectsSection";
import { exportTarget, MenuItem, openConversation, PointMenu, RenameField, useCloseOnPress } from "./parts";
import { recentsOf, shownTitle, submenuPlacement } from "./recents";

// The export dialog is opened from a conversation's menu; it loads then.
const ShareExportDialog = lazy(() =>
  import("../sharing/screens/ShareExportDialog").then((m) => ({ default: m.ShareExportDialog })),
);

const log = createLogger("sidebar");

/** How long a deletion can be undone (ms). */
export const UNDO_MS = 5000;
const COMPLETED_DOT_MS = 3000;
const ERROR_DOT_MS = 10000;

/** The run-status dot; a completed status clears itself after 3 s, an error after 10 s. */
function StatusDot({ id, status }: { id: string; status: ConversationStatus | undefined }) {
  useEffect(() => {
    if (status !== "completed" && status !== "error") return;
    const timer = setTimeout(
      () => useChatStore.getState().clearCompletedStatus(id),
      status === "completed" ? COMPLETED_DOT_MS : ERROR_DOT_MS,
    );
    return () => clearTimeout(timer);
  }, [id, status]);
  if (status === "running") return <span data-status="running" className="size-2 shrink-0 animate-pulse rounded-full bg-amber-500" />;
  if (status === "completed") return <span data-status="completed" className="size-2 shrink-0 rounded-full bg-green-500" />;
  if (status === "error") return <span data-status="error" className="size-2 shrink-0 rounded-full bg-red-500" />;
  return null;
}

interface MenuState {
  id: string;
  x: number;
  y: number;
}

function ProjectSubmenu({ entry, onDone }: { entry: ConversationIndexEntry; onDone: () => void }) {
  const { t } = useI18n();
  const ref = useRef<HTMLDivElement>(null);
  useProjectsStore((s) => s.projects);
  const projects = useProjectsStore.getState().getActiveProjects();
  const [placement, setPlacement] = useState<{ direction: "down" | "up"; maxHeight: number } | null>(null);
  useLayoutEffect(() => {
    const node = ref.current;
    const item = node?.parentElement?.getBoundingClientRect();
    if (!node || !item) return;
    setPlacement(submenuPlacement(item, node.scrollHeight, window.innerHeight));
  }, []);
  const choose = (projectId: string | null) => {
    useChatStore.getState().setConversationProject(entry.id, projectId);
    onDone();
  };
  return (
    <div
      ref={ref}
      role="menu"
      aria-label={t.project.moveToProject}
      data-slot="project-submenu"
      style={{
        position: "absolute",
        left: "100%",
        ...(placement?.direction === "up" ? { bottom: 0 } : { top: 0 }),
        maxHeight: placement?.maxHeight,
      }}
      className="z-50 min-w-40 overflow-y-auto rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-elevated) p-1 shadow-lg"
    >
      {projects.map((p) => (
        <MenuItem key={p.id} active={entry.projectId === p.id} onSelect={() => choose(p.id)}>
          {p.name}
        </MenuItem>
      ))}
      {entry.projectId ? <MenuItem onSelect={() => choose(null)}>{t.project.removeFromProject}</MenuItem> : null}
    </div>
  );
}

function RecentsMenu({
  entry,
  at,
  onClose,
  onRename,
  onExport,
  onDelete,
}: {
  entry: ConversationIndexEntry;
  at: { x: number; y: number };
  onClose: () => void;
  onRename: () => void;
  onExport: () => void;
  onDelete: () => void;
}) {
  const { t } = useI18n();
  const hasProjects = useProjectsStore((s) => Object.values(s.projects).some((p) => !p.archived));
  const [submenu, setSubmenu] = useState(false);
  return (
    <PointMenu at={at} label={shownTitle(entry.title)}>
      <MenuItem onSelect={() => (onClose(), onRename())}>{t.sidebar.renameConversation}</MenuItem>
      <MenuItem onSelect={() => (onClose(), onExport())}>{t.sidebar.exportConversation}</MenuItem>
      {hasProjects ? (
        <div className="relative" onMouseLeave={() => setSubmenu(false)}>
          <MenuItem onSelect={() => setSubmenu((open) => !open)} onMouseEnter={() => setSubmenu(true)}>
            {t.project.moveToProject}
            <ChevronRight aria-hidden="true" className="ml-auto size-3.5" />
          </MenuItem>
          {submenu ? <ProjectSubmenu entry={entry} onDone={onClose} /> : null}
        </div>
      ) : null}
      <MenuItem danger onSelect={() => (onClose(), onDelete())}>
        {t.sidebar.deleteConversation}
      </MenuItem>
    </PointMenu>
  );
}

function RecentsRow({
  entry,
  active,
  renaming,
  onRenameDone,
  onMenu,
  onDelete,
}: {
  entry: ConversationIndexEntry;
  active: boolean;
  renaming: boolean;
  onRenameDone: () => void;
  onMenu: (x: number, y: number) => void;
  onDelete: () => void;
}) {
  const { t } = useI18n();
  const status = useChatStore((s) => s.conversations[entry.id]?.status);
  return (
    <li
      data-slot="recents-row"
      data-conversation-id={entry.id}
      aria-current={active ? "page" : undefined}
      className={cn(
        "group flex h-8 cursor-pointer items-center gap-1.5 rounded-lg px-2.5 text-sm hover:bg-(--tarnix-bg-hover)",
        active && "bg-(--tarnix-bg-active)",
      )}
      onClick={() => openConversation(entry.id)}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        onMenu(e.clientX, e.clientY);
      }}
    >
      {entry.imPlatform ? (
        <span title={entry.imPlatform} className="shrink-0 rounded bg-(--tarnix-bg-hover) px-1 text-[10px] uppercase">
          {entry.imPlatform.slice(0, 2)}
        </span>
      ) : null}
      {entry.importedFrom ? <ImportedShareBadge importedAt={entry.importedFrom.importedAt} /> : null}
      {renaming ? (
        <RenameField entry={entry} onDone={onRenameDone} />
      ) : (
        <span data-slot="row-title" className="min-w-0 flex-1 truncate">
          {shownTitle(entry.title)}
        </span>
      )}
      <StatusDot id={entry.id} status={status} />
      <button
        type="button"
        aria-label={t.sidebar.deleteConversation}
        title={t.sidebar.deleteConversation}
        className="hidden size-5 shrink-0 items-center justify-center rounded text-(--tarnix-text-tertiary) group-hover:flex hover:text-(--tarnix-danger)"
        onClick={(e) => {
          e.stopPropagation();
          onDelete();
        }}
      >
        <Trash2 aria-hidden="true" className="size-3.5" />
      </button>
    </li>
  );
}

/** The alert offering to undo the latest deletion. */
function UndoBar({ onUndo }: { onUndo: () => void }) {
  const { t } = useI18n();
  return (
    <div
      role="alert"
      data-slot="undo-bar"
      className="fixed bottom-6 left-1/2 z-50 flex -translate-x-1/2 items-center gap-3 rounded-lg bg-(--tarnix-bg-elevated) px-4 py-2 text-sm shadow-lg"
    >
      {t.sidebar.conversationDeleted}
      <button type="button" className="font-medium text-(--tarnix-clay)" onClick={onUndo}>
        {t.sidebar.undo}
      </button>
    </div>
  );
}

/**
 * Delete with undo: the latest deletion can be undone for 5 seconds; a newer
 * one, or the end of that time, makes the one before final.
 */
export function useUndoableDeletion() {
  const [offer, setOffer] = useState<PendingDeletion | null>(null);
  const current = useRef<{ deletion: PendingDeletion; timer: ReturnType<typeof setTimeout> } | null>(null);

  const settle = useCallback(() => {
    const held = current.current;
    if (!held) return;
    current.current = null;
    clearTimeout(held.timer);
    void finishDeletion(held.deletion.id);
  }, []);

  useEffect(() => {
    void finishEarlierDeletions().catch((error: unknown) => log.warn("earlier deletions could not be finished", error));
    // A frame that goes away leaves its deletion recorded; the next start finishes it.
    return () => {
      if (current.current) clearTimeout(current.current.timer);
      current.current = null;
    };
  }, []);

  const remove = useCallback(
    async (id: string) => {
      const deletion = await deleteWithUndo(id);
      settle();
      if (!deletion) {
        setOffer(null);
        return;
      }
      const timer = setTimeout(() => {
        if (current.current?.deletion !== deletion) return;
        settle();
        setOffer(null);
      }, UNDO_MS);
      current.current = { deletion, timer };
      setOffer(deletion);
    },
    [settle],
  );

  const undo = useCallback(async () => {
    const held = current.current;
    if (!held) return;
    current.current = null;
    clearTimeout(held.timer);
    setOffer(null);
    const restored = await undoDeletion(held.deletion);
    if (restored) useSettingsStore.getState().setViewMode("chat");
  }, []);

  return { offer, remove, undo };
}

function NavButton({ active, onClick, icon, children }: { active: boolean; onClick: () => void; icon: ReactNode; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-current={active ? "page" : undefined}
      onClick={onClick}
      className={cn(
        "flex h-8 w-full items-center gap-2 rounded-lg px-2.5 text-sm text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover) hover:text-(--tarnix-text-primary)",
        active && "bg-(--tarnix-bg-active) text-(--tarnix-text-primary)",
      )}
    >
      {icon}
      {children}
    </button>
  );
}

const footerButton =
  "flex h-8 items-center gap-2 rounded-lg px-2 text-sm text-(--tarnix-text-secondary) transition-colors hover:bg-(--tarnix-bg-hover) hover:text-(--tarnix-text-primary)";

/** The bottom bar: profile, import, settings and help. */
function SidebarFooter({ onImport }: { onImport: () => void }) {
  const { t } = useI18n();
  const dialogs = useShellDialogs();
  const updateKnown = useSettingsStore((s) => s.updateInfo !== null);
  const inSettings = useSettingsStore((s) => s.viewMode === "settings");
  const nickname = useSettingsStore((s) => s.userNickname);
  const avatar = useSettingsStore((s) => s.userAvatar);
  return (
    <div data-slot="sidebar-footer" className="flex items-center gap-0.5 border-t border-(--tarnix-border) p-2">
      <button
        type="button"
        data-slot="profile-button"
        className={cn(footerButton, "min-w-0 flex-1")}
        onClick={dialogs.openProfile}
      >
        <img src={avatar || AVATAR_LOGO_DATA_URL} alt="" className="size-8 shrink-0 rounded-full object-cover" />
        <span className="truncate">{nickname || t.sidebar.defaultNickname}</span>
      </button>
      <button type="button" className={footerButton} aria-label={t.sidebar.importSession} title={t.sidebar.importSession} onClick={onImport}>
        <FileUp aria-hidden="true" className="size-4" />
      </button>
      <button
        type="button"
        data-slot="settings-button"
        aria-label={t.settings.title}
        title={t.settings.title}
        aria-current={inSettings ? "page" : undefined}
        className={cn(footerButton, inSettings && "bg-(--tarnix-bg-active) text-(--tarnix-text-primary)")}
        onClick={() => useSettingsStore.getState().openSystemSettings(updateKnown ? "about" : undefined)}
      >
        <span className="relative">
          <Settings aria-hidden="true" className="size-4" />
          {updateKnown ? (
            <span data-slot="update-dot" className="absolute -top-0.5 -right-0.5 size-2 rounded-full bg-(--tarnix-clay)" />
          ) : null}
        </span>
      </button>
      <button type="button" className={footerButton} aria-label={t.sidebar.help} title={t.sidebar.help} onClick={dialogs.openGuide}>
        <CircleHelp aria-hidden="true" className="size-4" />
      </button>
      <ShellDialogs dialogs={dialogs} />
    </div>
  );
}

/** Reads the chosen file and imports it as a conversation. */
export async function importFromFile(file: File): Promise<string | null> {
  try {
    const text = await file.text();
    return await useChatStore.getState().importConversation(text);
  } catch (error) {
    log.error("Import failed:", error);
    return null;
  }
}

export function Sidebar() {
  const { t } = useI18n();
  const index = useChatStore((s) => s.conversationIndex);
  const activeId = useChatStore((s) => s.activeConversationId);
  const viewMode = useSettingsStore((s) => s.viewMode);
  const [folded, setFolded] = useState(false);
  const [searching, setSearching] = useState(false);
  const [search, setSearch] = useState("");
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [exporting, setExporting] = useState<{ id: string; fileName: string } | null>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const deletion = useUndoableDeletion();
  const closeMenu = useCallback(() => setMenu(null), []);
  useCloseOnPress(menu !== null, closeMenu);

  const recents = recentsOf(index, search);
  const menuEntry = menu ? index[menu.id] : undefined;

  const closeSearch = () => {
    setSearching(false);
    setSearch("");
  };

  return (
    <aside data-slot="sidebar" className="flex h-full w-[260px] flex-col bg-(--tarnix-bg-sidebar)">
      <div data-slot="sidebar-drag-strip" className={isMac() ? "h-11 shrink-0" : "h-8 shrink-0"} />
      <nav aria-label={t.sidebar.mainNavigation} className="flex flex-col gap-0.5 px-2">
        <NavButton
          active={viewMode === "chat" && activeId === null}
          icon={<Plus aria-hidden="true" className="size-4" />}
          onClick={() => {
            useChatStore.getState().startNewConversation();
            useSettingsStore.getState().setViewMode("chat");
          }}
        >
          {t.sidebar.newTask}
        </NavButton>
        <NavButton
          active={viewMode === "automation"}
          icon={<Clock aria-hidden="true" className="size-4" />}
          onClick={() => useSettingsStore.getState().openAutomation()}
        >
          {t.sidebar.automation}
        </NavButton>
        <NavButton
          active={viewMode === "toolbox"}
          icon={<Wrench aria-hidden="true" className="size-4" />}
          onClick={() => useSettingsStore.getState().openToolbox()}
        >
          {t.sidebar.toolbox}
        </NavButton>
      </nav>
      <div className="mt-2 min-h-0 flex-1 overflow-y-auto px-2">
        <ProjectsSection onExport={(target) => setExporting(target)} />
        <div className="mt-2 flex h-7 items-center px-2.5 text-xs text-(--tarnix-text-tertiary)">
          <button type="button" className="flex flex-1 items-center gap-1 text-left" aria-expanded={!folded} onClick={() => setFolded((f) => !f)}>
            {folded ? <ChevronRight aria-hidden="true" className="size-3" /> : <ChevronDown aria-hidden="true" className="size-3" />}
            {t.sidebar.recents}
          </button>
          <button
            type="button"
            title={t.sidebar.searchPlaceholder}
            aria-label={t.sidebar.searchPlaceholder}
            onClick={() => {
              if (searching) closeSearch();
              else {
                setSearching(true);
                setTimeout(() => searchField.current?.focus(), 0);
              }
            }}
          >
            <Search aria-hidden="true" className="size-3.5" />
          </button>
        </div>
        {searching ? (
          <div className="flex items-center gap-1 px-2.5 pb-1">
            <input
              ref={searchField}
              autoFocus
              type="search"
              data-slot="recents-search"
              placeholder={t.sidebar.searchPlaceholder}
              aria-label={t.sidebar.searchPlaceholder}
              value={search}
              className="min-w-0 flex-1 rounded border border-(--tarnix-border) bg-transparent px-1.5 py-0.5 text-sm"
              onChange={(e) => setSearch(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Escape") closeSearch();
              }}
            />
            {search !== "" ? (
              <button type="button" aria-label={t.sidebar.clearSearch} onClick={() => setSearch("")}>
                <X aria-hidden="true" className="size-3.5" />
              </button>
            ) : null}
          </div>
        ) : null}
        {folded ? null : recents.length === 0 ? (
          <p className="px-2.5 py-1 text-sm text-(--tarnix-text-tertiary)">{t.sidebar.noSessionsYet}</p>
        ) : (
          <ul aria-label={t.sidebar.recents} className="flex flex-col gap-0.5">
            {recents.map((entry) => (
              <RecentsRow
                key={entry.id}
                entry={entry}
                active={viewMode === "chat" && entry.id === activeId}
                renaming={renaming === entry.id}
                onRenameDone={() => setRenaming(null)}
                onMenu={(x, y) => setMenu({ id: entry.id, x, y })}
                onDelete={() => void deletion.remove(entry.id)}
              />
            ))}
          </ul>
        )}
      </div>
      <input
        ref={fileInput}
        type="file"
        accept=".json,application/json"
        data-slot="import-file"
        hidden
        onChange={(e) => {
          const file = e.target.files?.[0];
          e.target.value = "";
          if (file) void importFromFile(file);
        }}
      />
      <SidebarFooter onImport={() => fileInput.current?.click()} />
      {menu && menuEntry ? (
        <RecentsMenu
          entry={menuEntry}
          at={{ x: menu.x, y: menu.y }}
          onClose={closeMenu}
          onRename={() => setRenaming(menuEntry.id)}
          onExport={() => void exportTarget(menuEntry.id).then(setExporting)}
          onDelete={() => void deletion.remove(menuEntry.id)}
        />
      ) : null}
      {exporting ? (
        <Suspense fallback={null}>
          <ShareExportDialog conversationId={exporting.id} defaultFileName={exporting.fileName} onClose={() => setExporting(null)} />
        </Suspense>
      ) : null}
      {deletion.offer ? <UndoBar onUndo={() => void deletion.undo()} /> : null}
    </aside>
  );
}
