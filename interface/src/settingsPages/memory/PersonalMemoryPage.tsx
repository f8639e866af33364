import { useCallback, useEffect, useRef, useState } from "react";
import { Check, ChevronDown, ChevronRight, CircleHelp, Folder, Globe, Loader2, Lock, Trash2 } from "lucide-react";
import { cn } from "../../base/utils";
import { Button } from "../../components/ui/Button";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { Switch } from "../../components/ui/Switch";
import { TextInput } from "../../components/ui/TextInput";
import { formatMessage, formatPlural, useI18n, type Locale, type StringTable } from "../../i18n";
import { isMemoryStale, memoryAgeDays } from "../../memory/memoryAge";
import { deleteMemory, readMemoryFile, setMemoryDescription, setMemoryPrivate, type MemoryHeader } from "../../memory";
import { createLogger } from "../../platform/logger";
import { basename } from "../../platform/paths";
import { useSettingsStore } from "../../settings/settingsStore";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import {
  looksRevealing,
  memoryEntryKey,
  scanMemoryFolders,
  suggestPrivateDescription,
  type MemoryFolder,
} from "./memoryPrivacy";

const log = createLogger("memoryPage");

interface MemoryEntry {
  key: string;
  header: MemoryHeader;
  workspacePath: string | null;
}

interface DescriptionHint {
  key: string;
  pristineDescription: string;
  draft: string;
}

const TYPE_BADGES: Record<string, { label: (t: StringTable) => string; className: string }> = {
  user: { label: (t) => t.memory.categoryPreference, className: "bg-orange-100 text-orange-700" },
  project: { label: (t) => t.memory.categoryProject, className: "bg-purple-100 text-purple-700" },
  feedback: { label: (t) => t.memory.categoryFeedback, className: "bg-teal-100 text-teal-700" },
  reference: { label: (t) => t.memory.categoryFact, className: "bg-blue-100 text-blue-700" },
};

/** How long ago a memory was updated, in the interface's language. */
function memoryAgeText(t: StringTable, locale: Locale, updated: number): string {
  const days = memoryAgeDays(updated);
  if (days === 0) return t.memory.ageToday;
  if (days === 1) return t.memory.ageYesterday;
  if (days < 30) return formatPlural(t.memory.ageDays, days, locale);
  const months = Math.floor(days / 30);
  if (months < 12) return formatPlural(t.memory.ageMonths, months, locale);
  // 360 to 364 days are twelve months but not yet a whole year of 365 days.
  return formatPlural(t.memory.ageYears, Math.max(1, Math.floor(days / 365)), locale);
}

function sourceLabel(t: StringTable, source: string): string {
  if (source === "auto_flush") return t.memory.sourceAutoFlush;
  if (source === "agent_explicit") return t.memory.sourceAgentExplicit;
  return t.memory.sourceUserManual;
}

const entriesOf = (folders: readonly MemoryFolder[]): MemoryEntry[] =>
  folders.flatMap((folder) =>
    folder.headers.map((header) => ({
      key: memoryEntryKey(folder.workspacePath, header.filename),
      header,
      workspacePath: folder.workspacePath,
    })),
  );

const folderKey = (folder: MemoryFolder) => folder.workspacePath ?? "g";

/** The help button and the panel on the three layers of memory; any press outside the panel closes it. */
function MemoryGuide() {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (box.current && !box.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  const layers = [
    [t.sidebar.memoryGuidePersonalName, t.sidebar.memoryGuidePersonalDesc],
    [t.sidebar.memoryGuideProjectMemoryName, t.sidebar.memoryGuideProjectMemoryDesc],
    [t.sidebar.memoryGuideProjectRulesName, t.sidebar.memoryGuideProjectRulesDesc],
  ] as const;

  return (
    <div ref={box} className="relative">
      <button
        type="button"
        aria-label={t.sidebar.memoryGuideTitle}
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
        className="flex size-6 items-center justify-center rounded-md text-(--tarnix-text-tertiary) hover:bg-(--tarnix-bg-hover)"
      >
        <CircleHelp className="size-4" />
      </button>
      {open && (
        <div
          data-slot="memory-guide"
          className="absolute top-8 left-0 z-50 w-[380px] rounded-xl border border-(--tarnix-border) bg-white p-4 shadow-lg"
        >
          <div className="text-sm font-semibold text-(--tarnix-text-primary)">{t.sidebar.memoryGuideTitle}</div>
          <ul className="mt-2 mb-0 flex list-none flex-col gap-2 p-0">
            {layers.map(([name, desc]) => (
              <li key={name} className="text-xs leading-relaxed">
                <span className="font-medium text-(--tarnix-text-primary)">{name}</span>
                <span className="text-(--tarnix-text-tertiary)"> — {desc}</span>
              </li>
            ))}
          </ul>
          <p className="mt-3 mb-0 text-xs text-(--tarnix-text-tertiary)">{t.sidebar.memoryGuideTip}</p>
        </div>
      )}
    </div>
  );
}

function HintBox({
  hint,
  onDraft,
  onSave,
  onSkip,
}: {
  hint: DescriptionHint;
  onDraft: (draft: string) => void;
  onSave: () => void;
  onSkip: () => void;
}) {
  const { t } = useI18n();
  return (
    <div data-slot="private-desc-hint" className="mt-3 rounded-lg border border-amber-200 bg-amber-50 p-3">
      <div className="text-sm font-medium text-(--tarnix-text-primary)">{t.memory.privateDescHintTitle}</div>
      <p className="mt-1 mb-0 text-xs leading-relaxed text-(--tarnix-text-secondary)">{t.memory.privateDescHintBody}</p>
      <div className="mt-2 text-xs text-(--tarnix-text-tertiary)">{t.memory.privateDescCurrent}</div>
      <s data-slot="private-desc-current" className="text-xs text-(--tarnix-text-tertiary)">
        {hint.pristineDescription}
      </s>
      <label className="mt-2 flex flex-col gap-1">
        <span className="text-xs text-(--tarnix-text-tertiary)">{t.memory.privateDescNewLabel}</span>
        <TextInput value={hint.draft} onChange={onDraft} placeholder={t.memory.privateDescPlaceholder} />
      </label>
      <div className="mt-2 flex justify-end gap-2">
        <Button variant="ghost" size="sm" onClick={onSkip}>
          {t.memory.privateDescSkip}
        </Button>
        <Button size="sm" disabled={hint.draft.trim() === ""} onClick={onSave}>
          {t.memory.privateDescSave}
        </Button>
      </div>
    </div>
  );
}

/**
 * The memory page: the agent's memory files, global and per recent
 * workspace, to read, mark private, re-describe and delete one by one or in
 * bulk. Opening it starts the one-time sensitive-memory audit.
 */
export function PersonalMemoryPage() {
  const { t, locale, format, plural } = useI18n();
  const recentPaths = useWorkspaceStore((s) => s.recentPaths);

  const [folders, setFolders] = useState<MemoryFolder[]>([]);
  const [loading, setLoading] = useState(true);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [expanded, setExpanded] = useState<string | null>(null);
  const [contents, setContents] = useState<ReadonlyMap<string, string>>(new Map());
  const [bulkMode, setBulkMode] = useState(false);
  const [selection, setSelection] = useState<ReadonlySet<string>>(new Set());
  const [hint, setHint] = useState<DescriptionHint | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<MemoryEntry | null>(null);
  const [confirmBulkDelete, setConfirmBulkDelete] = useState(false);

  const live = useRef(true);
  const loadGeneration = useRef(0);
  const reading = useRef(new Set<string>());

  useEffect(() => {
    if (!useSettingsStore.getState().hasRunSensitiveAudit_v015) {
      useSettingsStore.getState().setShouldRunMemoryAudit(true);
    }
  }, []);

  const reload = useCallback(async () => {
    const generation = ++loadGeneration.current;
    let next: MemoryFolder[];
    try {
      next = await scanMemoryFolders(recentPaths, (path, error) =>
        log.warn(`Failed to scan the memories of ${path}:`, error),
      );
    } catch (error) {
      log.warn("Failed to scan the global memories:", error);
      next = [];
    }
    if (!live.current || generation !== loadGeneration.current) return;
    setFolders(next);
    setLoading(false);
    const present = new Set(entriesOf(next).map((entry) => entry.key));
    setSelection((was) => {
      const kept = [...was].filter((key) => present.has(key));
      return kept.length === was.size ? was : new Set(kept);
    });
  }, [recentPaths]);

  useEffect(() => {
    live.current = true;
    void reload();
    return () => {
      live.current = false;
    };
  }, [reload]);

  const entries = entriesOf(folders);

  const toggleExpanded = (entry: MemoryEntry) => {
    if (expanded === entry.key) {
      setExpanded(null);
      return;
    }
    setExpanded(entry.key);
    if (contents.has(entry.key) || reading.current.has(entry.key)) return;
    reading.current.add(entry.key);
    void (async () => {
      let content: string | null = null;
      try {
        content = (await readMemoryFile(entry.header.filePath))?.content ?? null;
      } catch (error) {
        log.warn("Failed to read memory:", error);
      }
      reading.current.delete(entry.key);
      if (content === null || !live.current) return;
      setContents((was) => new Map(was).set(entry.key, content));
    })();
  };

  const toggleSelected = (key: string) =>
    setSelection((was) => {
      const next = new Set(was);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  const selectWhere = (keep: (entry: MemoryEntry) => boolean) =>
    setSelection(new Set(entries.filter(keep).map((entry) => entry.key)));

  const exitBulkMode = () => {
    setBulkMode(false);
    setSelection(new Set());
  };

  const togglePrivate = async (entry: MemoryEntry) => {
    const makePrivate = !entry.header.private;
    try {
      await setMemoryPrivate(entry.header.filename, makePrivate, entry.workspacePath);
    } catch (error) {
      log.error("Failed to toggle memory private flag:", error);
      return;
    }
    if (!live.current) return;
    if (makePrivate && looksRevealing(entry.header.description)) {
      setHint({
        key: entry.key,
        pristineDescription: entry.header.description,
        draft: suggestPrivateDescription(entry.header),
      });
    } else if (!makePrivate) {
      setHint((was) => (was?.key === entry.key ? null : was));
    }
    await reload();
  };

  const saveDescription = async (entry: MemoryEntry, draft: string) => {
    try {
      await setMemoryDescription(entry.header.filename, draft.trim(), entry.workspacePath);
    } catch (error) {
      log.error("Failed to update memory description:", error);
      return;
    }
    if (!live.current) return;
    setHint((was) => (was?.key === entry.key ? null : was));
    await reload();
  };

  const forget = (key: string) => {
    setContents((was) => {
      if (!was.has(key)) return was;
      const next = new Map(was);
      next.delete(key);
      return next;
    });
  };

  const deleteOne = async (entry: MemoryEntry) => {
    setConfirmDelete(null);
    try {
      await deleteMemory(entry.header.filename, entry.workspacePath);
    } catch (error) {
      log.error("Failed to delete memory:", error);
      return;
    }
    if (!live.current) return;
    forget(entry.key);
    await reload();
  };

  const deleteSelected = async () => {
    setConfirmBulkDelete(false);
    const chosen = entries.filter((entry) => selection.has(entry.key));
    for (const entry of chosen) {
      try {
        await deleteMemory(entry.header.filename, entry.workspacePath);
        forget(entry.key);
      } catch (error) {
        log.error(`Failed to delete ${entry.header.filename}:`, error);
      }
    }
    if (!live.current) return;
    exitBulkMode();
    await reload();
  };

  const folderLabel = (folder: MemoryFolder) =>
    folder.workspacePath === null ? t.memory.globalMemories : basename(folder.workspacePath);

  return (
    <div data-slot="personal-memory-page" className="flex flex-col gap-4">
      <header>
        <div className="flex items-center gap-1.5">
          <h2 className="m-0 text-lg font-semibold text-(--tarnix-text-primary)">{t.sidebar.personalMemoryTitle}</h2>
          <MemoryGuide />
        </div>
        <p className="mt-1 mb-0 text-sm text-(--tarnix-text-tertiary)">{t.sidebar.personalMemoryDesc}</p>
      </header>

      {loading ? (
        <div data-slot="memory-loading" className="flex h-40 items-center justify-center">
          <Loader2 aria-hidden="true" className="size-5 animate-spin text-(--tarnix-text-tertiary)" />
        </div>
      ) : entries.length === 0 ? (
        <div data-slot="memory-empty" className="flex flex-col items-center gap-1 py-12 text-center">
          <div className="text-sm text-(--tarnix-text-secondary)">{t.panel.memoryEmpty}</div>
          <div className="text-xs text-(--tarnix-text-tertiary)">{t.memory.emptyHint}</div>
        </div>
      ) : (
        <>
          <div data-slot="memory-toolbar" className="flex flex-wrap items-center gap-2">
            <span data-slot="memory-count" className="mr-auto text-sm text-(--tarnix-text-secondary)">
              {bulkMode
                ? format(t.memory.bulkSelected, { count: selection.size })
                : plural(t.memory.entryCount, entries.length)}
            </span>
            {bulkMode ? (
              <>
                <Button
                  variant="outline"
                  size="xs"
                  onClick={() =>
                    selectWhere((entry) => entry.header.source === "auto_flush" && isMemoryStale(entry.header.updated))
                  }
                >
                  {t.memory.bulkSelectAutoFlushUnused}
                </Button>
                <Button variant="outline" size="xs" onClick={() => selectWhere((entry) => isMemoryStale(entry.header.updated))}>
                  {t.memory.bulkSelectUnused}
                </Button>
                <Button variant="outline" size="xs" onClick={() => selectWhere(() => true)}>
                  {t.memory.bulkSelectAll}
                </Button>
                <Button variant="outline" size="xs" onClick={() => setSelection(new Set())}>
                  {t.memory.bulkClearSelection}
                </Button>
                <Button
                  variant="destructive"
                  size="xs"
                  disabled={selection.size === 0}
                  onClick={() => setConfirmBulkDelete(true)}
                >
                  {t.memory.bulkDelete}
                </Button>
                <Button variant="ghost" size="xs" onClick={exitBulkMode}>
                  {t.memory.bulkExit}
                </Button>
              </>
            ) : (
              <Button variant="outline" size="xs" onClick={() => setBulkMode(true)}>
                {t.memory.bulkCleanup}
              </Button>
            )}
          </div>

          {folders.map((folder) => {
            const key = folderKey(folder);
            const open = !collapsed.has(key);
            const FolderIcon = folder.workspacePath === null ? Globe : Folder;
            return (
              <section key={key} data-memory-group={key} className="flex flex-col gap-1.5">
                <button
                  type="button"
                  aria-expanded={open}
                  onClick={() =>
                    setCollapsed((was) => {
                      const next = new Set(was);
                      if (!next.delete(key)) next.add(key);
                      return next;
                    })
                  }
                  className="flex items-center gap-1.5 text-left text-sm font-medium text-(--tarnix-text-secondary)"
                >
                  {open ? <ChevronDown className="size-4" /> : <ChevronRight className="size-4" />}
                  <FolderIcon className="size-4" />
                  <span data-slot="memory-group-label">{folderLabel(folder)}</span>
                  <span className="text-(--tarnix-text-tertiary)">({folder.headers.length})</span>
                </button>
                {open &&
                  folder.headers.map((header) => {
                    const entry: MemoryEntry = {
                      key: memoryEntryKey(folder.workspacePath, header.filename),
                      header,
                      workspacePath: folder.workspacePath,
                    };
                    return (
                      <MemoryRow
                        key={entry.key}
                        entry={entry}
                        t={t}
                        locale={locale}
                        bulkMode={bulkMode}
                        selected={selection.has(entry.key)}
                        expanded={expanded === entry.key}
                        content={contents.get(entry.key)}
                        hint={hint?.key === entry.key ? hint : null}
                        onPress={() => (bulkMode ? toggleSelected(entry.key) : toggleExpanded(entry))}
                        onDelete={() => setConfirmDelete(entry)}
                        onTogglePrivate={() => void togglePrivate(entry)}
                        onHintDraft={(draft) => setHint((was) => (was?.key === entry.key ? { ...was, draft } : was))}
                        onHintSave={() => hint !== null && void saveDescription(entry, hint.draft)}
                        onHintSkip={() => setHint(null)}
                      />
                    );
                  })}
              </section>
            );
          })}
        </>
      )}

      <ConfirmDialog
        open={confirmDelete !== null}
        title={t.memory.deleteTitle}
        message={confirmDelete?.header.name ?? ""}
        confirmText={t.common.delete}
        cancelText={t.common.cancel}
        onConfirm={() => confirmDelete !== null && void deleteOne(confirmDelete)}
        onCancel={() => setConfirmDelete(null)}
        variant="danger"
      />
      <ConfirmDialog
        open={confirmBulkDelete}
        title={t.memory.bulkConfirmTitle}
        message={plural(t.memory.bulkConfirmMessage, selection.size)}
        confirmText={t.common.delete}
        cancelText={t.common.cancel}
        onConfirm={() => void deleteSelected()}
        onCancel={() => setConfirmBulkDelete(false)}
        variant="danger"
      />
    </div>
  );
}

function MemoryRow({
  entry,
  t,
  locale,
  bulkMode,
  selected,
  expanded,
  content,
  hint,
  onPress,
  onDelete,
  onTogglePrivate,
  onHintDraft,
  onHintSave,
  onHintSkip,
}: {
  entry: MemoryEntry;
  t: StringTable;
  locale: Locale;
  bulkMode: boolean;
  selected: boolean;
  expanded: boolean;
  content: string | undefined;
  hint: DescriptionHint | null;
  onPress: () => void;
  onDelete: () => void;
  onTogglePrivate: () => void;
  onHintDraft: (draft: string) => void;
  onHintSave: () => void;
  onHintSkip: () => void;
}) {
  const { header } = entry;
  const badge = TYPE_BADGES[header.type] ?? TYPE_BADGES.project!;
  const stale = isMemoryStale(header.updated);
  return (
    <div
      data-memory-entry={entry.key}
      data-selected={bulkMode && selected ? "" : undefined}
      className={cn(
        "rounded-xl border border-(--tarnix-border) bg-(--tarnix-bg-base)",
        bulkMode && selected && "border-(--tarnix-clay) bg-(--tarnix-clay-bg)",
      )}
    >
      <div className="flex items-center gap-2 px-3 py-2">
        <button
          type="button"
          data-slot="memory-row"
          aria-expanded={bulkMode ? undefined : expanded}
          aria-pressed={bulkMode ? selected : undefined}
          onClick={onPress}
          className="flex min-w-0 flex-1 items-center gap-2 text-left"
        >
          {bulkMode && (
            <span
              data-slot="memory-check"
              aria-hidden="true"
              className={cn(
                "flex size-4 shrink-0 items-center justify-center rounded-full border",
                selected ? "border-(--tarnix-clay) bg-(--tarnix-clay) text-white" : "border-(--tarnix-border)",
              )}
            >
              {selected && <Check className="size-3" />}
            </span>
          )}
          <span data-slot="memory-type" className={cn("shrink-0 rounded px-1.5 py-0.5 text-[11px] font-medium", badge.className)}>
            {badge.label(t)}
          </span>
          <span className="flex min-w-0 items-center gap-1">
            <span data-slot="memory-name" className="truncate text-sm text-(--tarnix-text-primary)">
              {header.name}
            </span>
            {header.private && (
              <span data-slot="memory-private" title={t.memory.privateTooltip} className="shrink-0 text-(--tarnix-text-tertiary)">
                <Lock aria-label={t.memory.privateTooltip} className="size-3" />
              </span>
            )}
          </span>
          <span data-slot="memory-age" className="ml-auto shrink-0 text-xs text-(--tarnix-text-tertiary)">
            {formatMessage(t.memory.updatedAt, { age: memoryAgeText(t, locale, header.updated) })}
          </span>
          {stale && (
            <span
              data-slot="memory-stale"
              title={t.memory.staleTooltip}
              className="shrink-0 rounded bg-amber-100 px-1.5 py-0.5 text-[11px] text-amber-700"
            >
              {t.memory.staleBadge}
            </span>
          )}
          {expanded ? (
            <ChevronDown aria-hidden="true" className="size-4 shrink-0 text-(--tarnix-text-tertiary)" />
          ) : (
            <ChevronRight aria-hidden="true" className="size-4 shrink-0 text-(--tarnix-text-tertiary)" />
          )}
        </button>
        <button
          type="button"
          data-slot="memory-delete"
          aria-label={t.common.delete}
          onClick={onDelete}
          className="flex size-6 shrink-0 items-center justify-center rounded-md text-(--tarnix-text-tertiary) hover:bg-red-50 hover:text-red-500"
        >
          <Trash2 className="size-3.5" />
        </button>
      </div>
      {expanded && (
        <div data-slot="memory-details" className="border-t border-(--tarnix-border) px-3 py-2">
          <p data-slot="memory-content" className="m-0 text-sm whitespace-pre-wrap text-(--tarnix-text-secondary)">
            {content ?? header.description}
          </p>
          <div data-slot="memory-source" className="mt-2 text-xs text-(--tarnix-text-tertiary)">
            {sourceLabel(t, header.source)}
          </div>
          <div className="mt-3 flex items-start justify-between gap-4">
            <div className="flex min-w-0 flex-col gap-0.5">
              <span className="text-sm text-(--tarnix-text-primary)">{t.memory.privateLabel}</span>
              <span className="text-xs text-(--tarnix-text-tertiary)">{t.memory.privateDesc}</span>
            </div>
            <Switch checked={header.private} onChange={onTogglePrivate} size="md" label={t.memory.privateLabel} />
          </div>
        </div>
      )}
      {hint !== null && (
        <div className="px-3 pb-3">
          <HintBox hint={hint} onDraft={onHintDraft} onSave={onHintSave} onSkip={onHintSkip} />
        </div>
      )}
    </div>
  );
}
