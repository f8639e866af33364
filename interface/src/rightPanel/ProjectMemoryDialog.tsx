import { useCallback, useEffect, useRef, useState } from "react";
import { ChevronDown, ChevronRight, Loader2, Trash2 } from "lucide-react";
import { useI18n } from "../i18n";
import { createLogger } from "../platform/logger";
import { Dialog } from "../components/ui/Dialog";
import { ConfirmDialog } from "../components/ui/ConfirmDialog";
import { clearAllMemories, deleteMemory, readMemoryFile, scanMemoryFiles, type MemoryHeader, type MemoryType } from "../memory";

const log = createLogger("rightPanel");

// The dialog labels a memory's type and age in Chinese whatever the locale.
const TYPE_BADGES: Record<MemoryType, string> = {
  user: "偏好",
  project: "项目",
  feedback: "反馈",
  reference: "参考",
};

const MINUTE_MS = 60_000;

/** "{n}分钟前", "{n}小时前", "{n}天前" or "{n}个月前" (months of 30 days). */
export function memoryAgeText(updated: number, now = Date.now()): string {
  const minutes = Math.max(0, Math.floor((now - updated) / MINUTE_MS));
  if (minutes < 60) return `${minutes}分钟前`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}小时前`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days}天前`;
  return `${Math.floor(days / 30)}个月前`;
}

/** The project memory of a workspace: its entries, each opened to show its text, deleted one by one or all at once. */
export function ProjectMemoryDialog({ workspace, onClose }: { workspace: string; onClose: () => void }) {
  const { t, plural } = useI18n();
  /** Null while the list is being read. */
  const [entries, setEntries] = useState<MemoryHeader[] | null>(null);
  const [openFile, setOpenFile] = useState<string | null>(null);
  /** File contents already read, by file name; each file is read once while the dialog lives. */
  const [contents, setContents] = useState<Record<string, string>>({});
  const requested = useRef(new Set<string>());
  const [deleting, setDeleting] = useState<MemoryHeader | null>(null);
  const [clearing, setClearing] = useState(false);
  const live = useRef(true);

  const list = useCallback(async () => {
    let found: MemoryHeader[] = [];
    try {
      found = await scanMemoryFiles(workspace);
    } catch (error) {
      log.warn("Failed to list memory:", error);
    }
    if (live.current) setEntries(found);
  }, [workspace]);

  useEffect(() => {
    live.current = true;
    void list();
    return () => {
      live.current = false;
    };
  }, [list]);

  const toggle = (entry: MemoryHeader) => {
    if (openFile === entry.filename) {
      setOpenFile(null);
      return;
    }
    setOpenFile(entry.filename);
    if (requested.current.has(entry.filename)) return;
    requested.current.add(entry.filename);
    readMemoryFile(entry.filePath).then(
      (file) => {
        if (file && live.current) setContents((known) => ({ ...known, [entry.filename]: file.content }));
      },
      (error: unknown) => log.warn("Failed to read memory:", error),
    );
  };

  const confirmDelete = async () => {
    const entry = deleting;
    setDeleting(null);
    if (!entry) return;
    try {
      await deleteMemory(entry.filename, workspace);
    } catch (error) {
      log.error("Failed to delete memory:", error);
    }
    await list();
  };

  const confirmClear = async () => {
    setClearing(false);
    try {
      await clearAllMemories(workspace);
      if (live.current) setEntries([]);
    } catch (error) {
      log.error("Failed to clear memory:", error);
      await list();
    }
  };

  const count = entries?.length ?? 0;

  return (
    <Dialog
      slot="project-memory-dialog"
      onClose={onClose}
      closeOnEscape={deleting === null && !clearing}
      label={t.panel.memoryTitle}
      className="flex max-h-[80vh] w-full max-w-[32rem] flex-col p-6"
      animate={false}
      portal
      beside={
        <>
          <ConfirmDialog
            open={deleting !== null}
            variant="danger"
            title={t.memory.deleteTitle}
            message={deleting?.name ?? ""}
            confirmText={t.common.delete}
            cancelText={t.common.cancel}
            onConfirm={() => void confirmDelete()}
            onCancel={() => setDeleting(null)}
          />
          <ConfirmDialog
            open={clearing}
            variant="danger"
            title={t.panel.memoryClearTitle}
            message={t.panel.memoryClearMessage}
            confirmText={t.panel.memoryClearConfirm}
            cancelText={t.common.cancel}
            onConfirm={() => void confirmClear()}
            onCancel={() => setClearing(false)}
          />
        </>
      }
    >
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <h2 className="text-base font-semibold">{t.panel.memoryTitle}</h2>
          <p className="mt-1 text-sm text-(--tarnix-text-secondary)">{t.panel.memoryDesc}</p>
        </div>
        {count > 0 && (
          <button
            type="button"
            onClick={() => setClearing(true)}
            className="shrink-0 rounded-md px-2 py-1 text-sm text-red-600 hover:bg-red-50"
          >
            {t.panel.memoryClear}
          </button>
        )}
      </div>
      {entries === null ? (
        <div data-slot="memory-loading" className="flex h-32 items-center justify-center">
          <Loader2 aria-hidden="true" className="size-5 animate-spin" />
        </div>
      ) : entries.length === 0 ? (
        <p className="py-8 text-center text-sm text-(--tarnix-text-tertiary)">{t.panel.memoryEmpty}</p>
      ) : (
        <>
          <p data-slot="memory-count" className="mt-3 mb-2 text-xs text-(--tarnix-text-tertiary)">
            {plural(t.memory.entryCount, count)}
          </p>
          <ul className="min-h-0 flex-1 space-y-1 overflow-y-auto">
            {entries.map((entry) => {
              const open = openFile === entry.filename;
              return (
                <li key={entry.filename} data-memory={entry.filename} className="rounded-lg border border-(--tarnix-border)">
                  <button
                    type="button"
                    aria-expanded={open}
                    onClick={() => toggle(entry)}
                    className="flex w-full items-center gap-2 px-2 py-1.5 text-left text-sm hover:bg-(--tarnix-bg-hover)"
                  >
                    {open ? (
                      <ChevronDown aria-hidden="true" className="size-3.5 shrink-0" />
                    ) : (
                      <ChevronRight aria-hidden="true" className="size-3.5 shrink-0" />
                    )}
                    <span data-slot="memory-type" className="shrink-0 rounded bg-(--tarnix-bg-muted) px-1.5 text-xs">
                      {TYPE_BADGES[entry.type]}
                    </span>
                    <span data-slot="memory-name" className="min-w-0 flex-1 truncate">
                      {entry.name}
                    </span>
                    <span data-slot="memory-age" className="shrink-0 text-xs text-(--tarnix-text-tertiary)">
                      {memoryAgeText(entry.updated)}
                    </span>
                  </button>
                  {open && (
                    <div className="border-t border-(--tarnix-border) px-3 py-2">
                      <p data-slot="memory-content" className="text-sm break-words whitespace-pre-wrap text-(--tarnix-text-secondary)">
                        {contents[entry.filename] ?? entry.description}
                      </p>
                      <div className="mt-2 flex justify-end">
                        <button
                          type="button"
                          onClick={() => setDeleting(entry)}
                          className="flex items-center gap-1 rounded-md px-2 py-1 text-xs text-red-600 hover:bg-red-50"
                        >
                          <Trash2 aria-hidden="true" className="size-3.5" />
                          {t.common.delete}
                        </button>
                      </div>
                    </div>
                  )}
                </li>
              );
            })}
          </ul>
        </>
      )}
      <div className="mt-4 flex justify-end">
        <button type="button" onClick={onClose} className="rounded-md border border-(--tarnix-border) px-3 py-1.5 text-sm">
          {t.common.close}
        </button>
      </div>
    </Dialog>
  );
}
