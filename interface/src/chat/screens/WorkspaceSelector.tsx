import { useEffect, useRef, useState } from "react";
import { Check, ChevronDown, Folder, FolderOpen, X } from "lucide-react";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { basename } from "../../platform";
import { cn } from "../../base/utils";
import { usePathChooser } from "./usePathChooser";
import { IconButton } from "../../components/ui/IconButton";

const log = createLogger("composer");

export interface WorkspaceSelectorProps {
  currentPath: string | null;
  recentPaths: readonly string[];
  onSelect: (path: string) => void;
  onClear: () => void;
}

/** The welcome composer's folder button with its drop-down of recent folders. */
export function WorkspaceSelector({ currentPath, recentPaths, onSelect, onClear }: WorkspaceSelectorProps) {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const wrapperRef = useRef<HTMLDivElement>(null);
  const chooser = usePathChooser();

  useEffect(() => {
    if (!open) return;
    const onMouseDown = (event: MouseEvent) => {
      if (!wrapperRef.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onMouseDown);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("mousedown", onMouseDown);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [open]);

  const chooseFolder = () => {
    setOpen(false);
    chooser.chooseFolder(t.folder.selectWorkspaceFolder).then(
      (path) => {
        if (path) onSelect(path);
      },
      (error: unknown) => log.warn("Failed to open folder dialog:", error),
    );
  };
  const recent = recentPaths.slice(0, 5);

  return (
    <div ref={wrapperRef} data-slot="workspace-selector" className="relative flex items-center">
      <button
        type="button"
        onClick={() => (currentPath === null && recent.length === 0 ? chooseFolder() : setOpen((o) => !o))}
        className="flex h-8 max-w-[14rem] items-center gap-1.5 rounded-lg px-2 text-sm text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)"
      >
        <Folder aria-hidden="true" className="size-3.5 shrink-0" />
        <span className="truncate">{currentPath ? basename(currentPath) : t.folder.loadFolder}</span>
        <ChevronDown aria-hidden="true" className="size-3 shrink-0" />
      </button>
      {currentPath ? (
        <IconButton label={t.folder.clearWorkspace} onClick={onClear} size="sm" className="text-(--tarnix-text-tertiary)">
          <X aria-hidden="true" className="size-3" />
        </IconButton>
      ) : null}
      {open ? (
        <div
          data-slot="workspace-menu"
          className="absolute bottom-full left-0 z-50 mb-2 w-[18rem] rounded-xl border border-(--tarnix-border) bg-white p-1.5 shadow-lg animate-in"
        >
          {recent.length > 0 ? (
            <>
              <p className="m-0 px-2 pt-1 pb-1.5 text-xs font-medium text-(--tarnix-text-tertiary)">{t.folder.recentFolders}</p>
              {recent.map((path) => (
                <button
                  key={path}
                  type="button"
                  data-path={path}
                  onClick={() => {
                    setOpen(false);
                    onSelect(path);
                  }}
                  className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left hover:bg-(--tarnix-bg-hover)"
                >
                  <Check aria-hidden="true" className={cn("size-3.5 shrink-0", path === currentPath ? "visible" : "invisible")} />
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-sm text-(--tarnix-text-primary)">{basename(path)}</span>
                    <span className="block truncate text-xs text-(--tarnix-text-tertiary)">{path}</span>
                  </span>
                </button>
              ))}
              <hr className="my-1.5 border-(--tarnix-border-subtle)" />
            </>
          ) : null}
          <button
            type="button"
            onClick={chooseFolder}
            className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm text-(--tarnix-text-primary) hover:bg-(--tarnix-bg-hover)"
          >
            <FolderOpen aria-hidden="true" className="size-3.5 shrink-0" />
            {recent.length > 0 ? t.folder.selectOtherFolder : `${t.folder.selectFolder}...`}
          </button>
        </div>
      ) : null}
      {chooser.field}
    </div>
  );
}
