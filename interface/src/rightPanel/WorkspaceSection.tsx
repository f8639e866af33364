import { useCallback, useEffect, useRef, useState } from "react";
import { Check, ChevronDown, Folder, FolderOpen } from "lucide-react";
import { useI18n } from "../i18n";
import { createLogger } from "../platform/logger";
import { basename } from "../platform/paths";
import { revealItemInDir } from "../platform/opener";
import { useWorkspaceStore } from "../workspace/workspaceStore";
import { usePermissionStore, type GrantDuration } from "../permissions/permissionStore";
import { useProjectsStore } from "../projects/projectsStore";
import { useActiveConversation, useChatStore } from "../chat/store/chatStore";
import { PermissionRequestCard } from "../chat/screens/PermissionRequestCard";
import { usePathChooser } from "../chat/screens/usePathChooser";
import { Section } from "./Section";
import { InstructionsDialog } from "./InstructionsDialog";
import { ProjectMemoryDialog } from "./ProjectMemoryDialog";
import { OperatedFilesList } from "./OperatedFilesList";
import { hasInstructions } from "./instructionsFile";
import { IconButton } from "../components/ui/IconButton";
import { scanMemoryFiles } from "../memory";

const log = createLogger("rightPanel");

async function hasMemory(workspace: string): Promise<boolean> {
  try {
    return (await scanMemoryFiles(workspace)).length > 0;
  } catch (error) {
    log.warn("Failed to look up memory:", error);
    return false;
  }
}

/**
 * A yes-or-no fact about the current folder, looked up whenever the folder
 * changes and again on demand; only the latest look-up's answer is kept, so a
 * slow answer for a folder left behind never lands.
 */
function useFolderFact(folder: string | null, probe: (folder: string) => Promise<boolean>): [boolean, () => void] {
  const [fact, setFact] = useState(false);
  const latest = useRef(0);
  const lookUp = useCallback(() => {
    const request = ++latest.current;
    if (!folder) {
      setFact(false);
      return;
    }
    void probe(folder).then((found) => {
      if (latest.current === request) setFact(found);
    });
  }, [folder, probe]);
  useEffect(() => {
    lookUp();
    return () => {
      latest.current++;
    };
  }, [lookUp]);
  return [fact, lookUp];
}

export function WorkspaceSection() {
  const { t } = useI18n();
  const conversation = useActiveConversation();
  const currentPath = useWorkspaceStore((s) => s.currentPath);
  const recentPaths = useWorkspaceStore((s) => s.recentPaths);
  const project = useProjectsStore((s) => (currentPath ? s.getProjectByWorkspace(currentPath) : undefined));
  const [menuOpen, setMenuOpen] = useState(false);
  const [asking, setAsking] = useState<string | null>(null);
  const [instructionsOpen, setInstructionsOpen] = useState(false);
  const [instructionsExist, lookUpInstructions] = useFolderFact(currentPath, hasInstructions);
  const [memoryOpen, setMemoryOpen] = useState(false);
  const [memoryExists, lookUpMemory] = useFolderFact(currentPath, hasMemory);
  const menuRef = useRef<HTMLDivElement>(null);
  const chooser = usePathChooser();

  useEffect(() => {
    if (!menuOpen) return;
    const onMouseDown = (event: MouseEvent) => {
      if (!menuRef.current?.contains(event.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", onMouseDown);
    return () => document.removeEventListener("mousedown", onMouseDown);
  }, [menuOpen]);

  const apply = (path: string) => {
    useWorkspaceStore.getState().setWorkspace(path);
    const id = useChatStore.getState().activeConversationId;
    if (id) useChatStore.getState().setConversationWorkspace(id, path);
  };
  const choose = (path: string) => {
    setMenuOpen(false);
    if (usePermissionStore.getState().hasPermission(path, "read")) apply(path);
    else setAsking(path);
  };
  const chooseOther = () => {
    setMenuOpen(false);
    chooser.chooseFolder(t.panel.selectWorkspace).then(
      (path) => path && choose(path),
      (error: unknown) => log.error("Failed to select workspace:", error),
    );
  };
  const allow = (duration: GrantDuration) => {
    if (asking === null) return;
    usePermissionStore.getState().grantPermission(asking, ["read", "write", "execute"], duration);
    apply(asking);
    setAsking(null);
  };
  const openFolder = () => {
    if (currentPath) revealItemInDir(currentPath).catch((error: unknown) => log.error("Failed to open folder:", error));
  };

  return (
    <Section
      slot="panel-workspace"
      title={
        <span className="flex items-center gap-1.5">
          <Folder aria-hidden="true" className="size-3.5" />
          {t.panel.workspace}
        </span>
      }
      extra={project?.name}
      actions={
        currentPath ? (
          <IconButton
            label={t.panel.openInFinder}
            onClick={openFolder}
            size="sm"
            className="text-(--tarnix-text-tertiary) hover:text-(--tarnix-text-primary)"
          >
            <FolderOpen aria-hidden="true" className="size-3.5" />
          </IconButton>
        ) : undefined
      }
      defaultOpen
    >
      {currentPath ? (
        <div className="space-y-1">
          <div ref={menuRef} className="relative">
            <button
              type="button"
              data-slot="workspace-folder"
              aria-expanded={menuOpen}
              onClick={() => setMenuOpen((o) => !o)}
              title={currentPath}
              className="flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-sm hover:bg-(--tarnix-bg-hover)"
            >
              <span className="min-w-0 flex-1">
                <span className="block truncate font-medium">{basename(currentPath)}</span>
                <span className="block truncate text-xs text-(--tarnix-text-tertiary)">{currentPath}</span>
              </span>
              <ChevronDown aria-hidden="true" className="size-3.5 shrink-0" />
            </button>
            {menuOpen && (
              <div role="menu" className="absolute inset-x-0 top-full z-50 mt-1 rounded-lg border border-(--tarnix-border) bg-white p-1 shadow-lg">
                {recentPaths.length > 0 && (
                  <>
                    <p className="px-2 py-1 text-xs text-(--tarnix-text-tertiary)">{t.panel.recentlyUsed}</p>
                    {recentPaths.map((path) => (
                      <button
                        key={path}
                        type="button"
                        role="menuitem"
                        title={path}
                        onClick={() => choose(path)}
                        className="flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-sm hover:bg-(--tarnix-bg-hover)"
                      >
                        <span className="min-w-0 flex-1 truncate">{basename(path)}</span>
                        {path === currentPath && <Check aria-hidden="true" className="size-3.5" />}
                      </button>
                    ))}
                  </>
                )}
                <button
                  type="button"
                  role="menuitem"
                  onClick={chooseOther}
                  className="w-full rounded-md px-2 py-1 text-left text-sm hover:bg-(--tarnix-bg-hover)"
                >
                  {t.panel.selectOtherFolder}
                </button>
              </div>
            )}
          </div>
          <button
            type="button"
            data-slot="instructions-row"
            onClick={() => setInstructionsOpen(true)}
            className="w-full rounded-md px-2 py-1 text-left text-sm text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)"
          >
            {instructionsExist ? `${t.panel.instructions} · TARNIX.md` : t.panel.instructionsAdd}
          </button>
          <button
            type="button"
            data-slot="memory-row"
            onClick={() => setMemoryOpen(true)}
            className="w-full rounded-md px-2 py-1 text-left text-sm text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)"
          >
            {memoryExists ? t.panel.memory : t.panel.memoryEmpty}
          </button>
          <OperatedFilesList conversation={conversation} />
        </div>
      ) : (
        <div className="space-y-1">
          <button
            type="button"
            onClick={chooseOther}
            className="w-full rounded-md border border-dashed border-(--tarnix-border) px-2 py-1.5 text-sm hover:bg-(--tarnix-bg-hover)"
          >
            {t.panel.selectWorkspace}
          </button>
          <OperatedFilesList conversation={conversation} />
        </div>
      )}
      {instructionsOpen && currentPath && (
        <InstructionsDialog
          workspace={currentPath}
          onClose={() => {
            setInstructionsOpen(false);
            lookUpInstructions();
          }}
        />
      )}
      {memoryOpen && currentPath && (
        <ProjectMemoryDialog
          workspace={currentPath}
          onClose={() => {
            setMemoryOpen(false);
            lookUpMemory();
          }}
        />
      )}
      {asking !== null && (
        <PermissionRequestCard request={{ type: "workspace", path: asking }} onAllow={allow} onDeny={() => setAsking(null)} />
      )}
      {chooser.field}
    </Section>
  );
}
