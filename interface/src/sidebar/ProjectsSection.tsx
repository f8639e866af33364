import { useCallback, useState } from "react";
import { ChevronDown, ChevronRight, Folder, FolderOpen, Pin, Plus, Trash2 } from "lucide-react";
import { useChatStore } from "../chat/store/chatStore";
import type { ConversationIndexEntry } from "../chat/store/types";
import { ConfirmDialog } from "../components/ui/ConfirmDialog";
import { formatMessage, useI18n } from "../i18n";
import { revealItemInDir } from "../platform/opener";
import { createLogger } from "../platform/logger";
import { ProjectCreateDialog } from "../projects/screens/ProjectCreateDialog";
import { ProjectSettingsDialog } from "../projects/screens/ProjectSettingsDialog";
import { startTaskInProject } from "../projects/newTask";
import { useProjectsStore, type Project } from "../projects/projectsStore";
import { ImportedShareBadge } from "../sharing/screens/ImportedShareBadge";
import { deleteAtOnce } from "./deletion";
import { exportTarget, MenuItem, openConversation, PointMenu, RenameField, useCloseOnPress } from "./parts";
import { shownTitle } from "./recents";

const log = createLogger("sidebar");

/** Conversations shown under an unfolded project before the "+N more" line. */
export const PROJECT_ROWS = 5;

type Menu =
  | { kind: "project"; project: Project; x: number; y: number }
  | { kind: "conversation"; entry: ConversationIndexEntry; x: number; y: number };

type Confirm = { kind: "archive" | "delete"; project: Project };

/** Detaches every conversation of the project, then deletes it. */
function deleteProjectKeepingConversations(projectId: string): void {
  const chat = useChatStore.getState();
  for (const entry of Object.values(chat.conversationIndex))
    if (entry.projectId === projectId) chat.setConversationProject(entry.id, null);
  useProjectsStore.getState().deleteProject(projectId);
}

function ProjectConversation({
  entry,
  renaming,
  onRenameDone,
  onMenu,
}: {
  entry: ConversationIndexEntry;
  renaming: boolean;
  onRenameDone: () => void;
  onMenu: (x: number, y: number) => void;
}) {
  const { t } = useI18n();
  const running = useChatStore((s) => s.conversations[entry.id]?.status === "running");
  return (
    <li
      data-slot="project-conversation"
      data-conversation-id={entry.id}
      className="group flex h-7 cursor-pointer items-center gap-1.5 rounded-lg pr-1 pl-7 text-sm hover:bg-(--tarnix-bg-hover)"
      onClick={() => openConversation(entry.id)}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        onMenu(e.clientX, e.clientY);
      }}
    >
      {running ? <span data-status="running" className="size-2 shrink-0 animate-pulse rounded-full bg-amber-500" /> : null}
      {entry.importedFrom ? <ImportedShareBadge importedAt={entry.importedFrom.importedAt} /> : null}
      {renaming ? (
        <RenameField entry={entry} onDone={onRenameDone} />
      ) : (
        <span className="min-w-0 flex-1 truncate">{shownTitle(entry.title)}</span>
      )}
      <button
        type="button"
        aria-label={t.sidebar.deleteConversation}
        className="hidden size-5 shrink-0 items-center justify-center rounded group-hover:flex"
        onClick={(e) => {
          e.stopPropagation();
          deleteAtOnce(entry.id);
        }}
      >
        <Trash2 aria-hidden="true" className="size-3.5" />
      </button>
    </li>
  );
}

function ProjectRow({
  project,
  conversations,
  renaming,
  onRenameDone,
  onMenu,
}: {
  project: Project;
  conversations: ConversationIndexEntry[];
  renaming: string | null;
  onRenameDone: () => void;
  onMenu: (menu: Menu) => void;
}) {
  const { t } = useI18n();
  const expanded = useProjectsStore((s) => s.expandedProjectIds.includes(project.id));
  const toggle = () => useProjectsStore.getState().toggleExpanded(project.id);
  const more = conversations.length - PROJECT_ROWS;
  return (
    <li data-slot="project-row" data-project-id={project.id}>
      <div
        className="group flex h-8 cursor-pointer items-center gap-1.5 rounded-lg px-2.5 text-sm hover:bg-(--tarnix-bg-hover)"
        aria-expanded={expanded}
        onClick={toggle}
        onContextMenu={(e) => {
          e.preventDefault();
          e.stopPropagation();
          onMenu({ kind: "project", project, x: e.clientX, y: e.clientY });
        }}
      >
        {expanded ? <FolderOpen aria-hidden="true" className="size-4" /> : <Folder aria-hidden="true" className="size-4" />}
        <span className="min-w-0 flex-1 truncate">{project.name}</span>
        {project.pinned ? <Pin aria-label={t.project.pin} data-slot="pin-mark" className="size-3" /> : null}
        <button
          type="button"
          aria-label={t.project.newTask}
          title={t.project.newTask}
          className="hidden size-5 items-center justify-center rounded group-hover:flex"
          onClick={(e) => {
            e.stopPropagation();
            startTaskInProject(project.id);
          }}
        >
          <Plus aria-hidden="true" className="size-3.5" />
        </button>
      </div>
      {expanded ? (
        <ul className="flex flex-col gap-0.5">
          {conversations.slice(0, PROJECT_ROWS).map((entry) => (
            <ProjectConversation
              key={entry.id}
              entry={entry}
              renaming={renaming === entry.id}
              onRenameDone={onRenameDone}
              onMenu={(x, y) => onMenu({ kind: "conversation", entry, x, y })}
            />
          ))}
          {more > 0 ? (
            <li>
              <button type="button" data-slot="more-line" className="pl-7 text-xs text-(--tarnix-text-tertiary)" onClick={toggle}>
                {`+${more} ${t.sidebar.more}`}
              </button>
            </li>
          ) : null}
        </ul>
      ) : null}
    </li>
  );
}

/** The projects of the sidebar: the active ones with their conversations, then the archived. */
export function ProjectsSection({ onExport }: { onExport: (target: { id: string; fileName: string }) => void }) {
  const { t } = useI18n();
  const projects = useProjectsStore((s) => s.projects);
  const index = useChatStore((s) => s.conversationIndex);
  const [folded, setFolded] = useState(false);
  const [archivedOpen, setArchivedOpen] = useState(false);
  const [creating, setCreating] = useState(false);
  const [settingsOf, setSettingsOf] = useState<string | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<Confirm | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);
  useCloseOnPress(menu !== null, closeMenu);

  void projects; // the lists below follow the store's projects
  const store = useProjectsStore.getState();
  const active = store.getActiveProjects();
  const archived = store.getArchivedProjects();
  const conversationsOf = (projectId: string) =>
    Object.values(index)
      .filter((e) => e.projectId === projectId)
      .sort((a, b) => b.createdAt - a.createdAt);

  return (
    <section data-slot="projects-section" aria-label={t.project.sectionTitle}>
      <div className="flex h-7 items-center px-2.5 text-xs text-(--tarnix-text-tertiary)">
        <button type="button" className="flex flex-1 items-center gap-1 text-left" aria-expanded={!folded} onClick={() => setFolded((f) => !f)}>
          {folded ? <ChevronRight aria-hidden="true" className="size-3" /> : <ChevronDown aria-hidden="true" className="size-3" />}
          {t.project.sectionTitle}
        </button>
        <button type="button" title={t.project.createProject} aria-label={t.project.createProject} onClick={() => setCreating(true)}>
          <Plus aria-hidden="true" className="size-3.5" />
        </button>
      </div>
      {folded ? null : (
        <>
          {active.length === 0 ? (
            <button type="button" className="px-2.5 py-1 text-sm text-(--tarnix-text-tertiary)" onClick={() => setCreating(true)}>
              {`+ ${t.project.emptyState}`}
            </button>
          ) : (
            <ul className="flex flex-col gap-0.5">
              {active.map((project) => (
                <ProjectRow
                  key={project.id}
                  project={project}
                  conversations={conversationsOf(project.id)}
                  renaming={renaming}
                  onRenameDone={() => setRenaming(null)}
                  onMenu={setMenu}
                />
              ))}
            </ul>
          )}
          {archived.length > 0 ? (
            <div>
              <button
                type="button"
                aria-expanded={archivedOpen}
                className="px-2.5 py-1 text-xs text-(--tarnix-text-tertiary)"
                onClick={() => setArchivedOpen((o) => !o)}
              >
                {formatMessage(t.project.archivedCount, { count: archived.length })}
              </button>
              {archivedOpen ? (
                <ul>
                  {archived.map((project) => (
                    <li key={project.id} data-slot="archived-project" className="flex items-center gap-1 px-2.5 text-sm">
                      <span className="min-w-0 flex-1 truncate">{project.name}</span>
                      <button type="button" onClick={() => useProjectsStore.getState().restoreProject(project.id)}>
                        {t.project.restore}
                      </button>
                      <button type="button" onClick={() => deleteProjectKeepingConversations(project.id)}>
                        {t.project.delete}
                      </button>
                    </li>
                  ))}
                </ul>
              ) : null}
            </div>
          ) : null}
        </>
      )}
      {menu?.kind === "project" ? (
        <PointMenu at={menu} label={menu.project.name} room={{ right: 188, bottom: 208 }}>
          <MenuItem onSelect={() => (closeMenu(), useProjectsStore.getState().togglePin(menu.project.id))}>
            {menu.project.pinned ? t.project.unpin : t.project.pin}
          </MenuItem>
          <MenuItem onSelect={() => (closeMenu(), setSettingsOf(menu.project.id))}>{t.project.editSettings}</MenuItem>
          <MenuItem
            onSelect={() => {
              closeMenu();
              revealItemInDir(menu.project.workspacePath).catch((error: unknown) => log.warn("the folder could not be shown", error));
            }}
          >
            {t.project.openInFinder}
          </MenuItem>
          <MenuItem onSelect={() => (closeMenu(), setConfirm({ kind: "archive", project: menu.project }))}>{t.project.archive}</MenuItem>
          <MenuItem danger onSelect={() => (closeMenu(), setConfirm({ kind: "delete", project: menu.project }))}>
            {t.project.delete}
          </MenuItem>
        </PointMenu>
      ) : null}
      {menu?.kind === "conversation" ? (
        <PointMenu at={menu} label={shownTitle(menu.entry.title)} room={{ right: 180, bottom: 100 }}>
          <MenuItem onSelect={() => (closeMenu(), setRenaming(menu.entry.id))}>{t.sidebar.renameConversation}</MenuItem>
          <MenuItem
            onSelect={() => {
              closeMenu();
              void exportTarget(menu.entry.id).then((target) => target && onExport(target));
            }}
          >
            {t.sidebar.exportConversation}
          </MenuItem>
          <MenuItem onSelect={() => (closeMenu(), useChatStore.getState().setConversationProject(menu.entry.id, null))}>
            {t.project.removeFromProject}
          </MenuItem>
          <MenuItem danger onSelect={() => (closeMenu(), deleteAtOnce(menu.entry.id))}>
            {t.sidebar.deleteConversation}
          </MenuItem>
        </PointMenu>
      ) : null}
      <ConfirmDialog
        open={confirm !== null}
        title={confirm?.kind === "archive" ? t.project.archiveProject : t.project.deleteProject}
        message={
          confirm?.kind === "archive"
            ? formatMessage(t.project.archiveConfirm, { name: confirm.project.name })
            : t.project.deleteConfirm
        }
        confirmText={confirm?.kind === "archive" ? t.project.archive : t.project.delete}
        cancelText={t.project.cancel}
        variant={confirm?.kind === "delete" ? "danger" : "normal"}
        onCancel={() => setConfirm(null)}
        onConfirm={() => {
          if (confirm?.kind === "archive") useProjectsStore.getState().archiveProject(confirm.project.id);
          else if (confirm) deleteProjectKeepingConversations(confirm.project.id);
          setConfirm(null);
        }}
      />
      <ProjectCreateDialog open={creating} onClose={() => setCreating(false)} />
      <ProjectSettingsDialog projectId={settingsOf} onClose={() => setSettingsOf(null)} />
    </section>
  );
}
