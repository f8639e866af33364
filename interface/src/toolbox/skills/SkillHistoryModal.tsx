import { useCallback, useEffect, useId, useState } from "react";
import { ChevronDown, ChevronRight, LoaderCircle, RotateCcw, X } from "lucide-react";
import { errorMessage } from "../../base/errors";
import { cn } from "../../base/utils";
import { Dialog } from "../../components/ui/Dialog";
import { IconButton } from "../../components/ui/IconButton";
import { useI18n, type StringTable, type TextKey } from "../../i18n";
import { readSkillHistory, revertSkillTurn } from "../../skills/history";
import { useToastStore } from "../../toasts/toastStore";
import { changeTexts, diffLineKind, unifiedDiffBody, type DiffLineKind, type RecordedFileChange } from "./historyDiff";
import { formatRelativeAge } from "./skillsModel";
import { secondaryButtonClass } from "../toolboxClasses";

type HistoryEntry = Awaited<ReturnType<typeof readSkillHistory>>[number];
type ToolboxKey = TextKey<StringTable["toolbox"]>;

const OP_LABELS: Record<string, ToolboxKey> = {
  edit: "historyOpEdit",
  patch: "historyOpPatch",
  write_file: "historyOpWriteFile",
  remove_file: "historyOpRemoveFile",
  revert: "historyOpRevert",
};

const ACTION_LABELS: Record<string, ToolboxKey> = {
  modified: "historyActionModified",
  created: "historyActionCreated",
  removed: "historyActionRemoved",
};

const LINE_CLASSES: Record<DiffLineKind, string> = {
  header: "text-(--tarnix-text-muted)",
  hunk: "text-sky-600",
  added: "bg-green-50 text-green-700",
  removed: "bg-red-50 text-red-700",
  context: "text-(--tarnix-text-secondary)",
};

export interface SkillHistoryModalProps {
  skillName: string;
  /** The skill's own folder, as the loader knows it. */
  skillDir: string;
  onClose: () => void;
}

type DiffState = { kind: "loading" } | { kind: "done"; text: string } | { kind: "error"; message: string };

function FileChangeDiff({ skillDir, change }: { skillDir: string; change: RecordedFileChange }) {
  const [state, setState] = useState<DiffState>({ kind: "loading" });
  useEffect(() => {
    let live = true;
    setState({ kind: "loading" });
    changeTexts(skillDir, change)
      .then(({ before, after }) => unifiedDiffBody(change.relPath, before, after))
      .then(
        (text) => live && setState({ kind: "done", text }),
        (error: unknown) => live && setState({ kind: "error", message: errorMessage(error) }),
      );
    return () => {
      live = false;
    };
  }, [skillDir, change]);

  return (
    <pre
      data-slot="history-diff"
      data-state={state.kind}
      className="m-0 mt-1 max-h-[256px] overflow-auto rounded-md bg-(--tarnix-bg-muted) px-2 py-1 font-mono text-[11px] leading-relaxed"
    >
      {state.kind === "loading" && "…"}
      {state.kind === "error" && <span className="text-red-600">{state.message}</span>}
      {state.kind === "done" &&
        state.text.split("\n").map((line, i) => {
          const kind = diffLineKind(line);
          return (
            <div key={i} data-line={kind} className={LINE_CLASSES[kind]}>
              {line === "" ? " " : line}
            </div>
          );
        })}
    </pre>
  );
}

/** The recorded changes of one skill, newest first, each with its diffs and a way back. */
export function SkillHistoryModal({ skillName, skillDir, onClose }: SkillHistoryModalProps) {
  const { t, plural } = useI18n();
  const tb = t.toolbox;
  const titleId = useId();
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [openTurn, setOpenTurn] = useState<string | null>(null);
  const [revertingTurn, setRevertingTurn] = useState<string | null>(null);
  // Diffs are read again after a revert changed the files.
  const [generation, setGeneration] = useState(0);

  const load = useCallback(async () => {
    let list: HistoryEntry[];
    try {
      list = await readSkillHistory(skillDir);
    } catch {
      list = [];
    }
    setEntries(list);
    setGeneration((g) => g + 1);
  }, [skillDir]);

  useEffect(() => {
    void load();
  }, [load]);

  const revert = async (entry: HistoryEntry) => {
    const toast = useToastStore.getState().addToast;
    setRevertingTurn(entry.turnId);
    try {
      const result = await revertSkillTurn(skillDir, entry.turnId);
      if (result.ok) {
        toast({ type: "success", title: tb.historyRevertSuccess, message: plural(tb.historyRevertRestoredFiles, result.restored) });
        await load();
      } else {
        toast({ type: "error", title: tb.historyRevertFailed, message: result.failed.map((f) => `${f.relPath}: ${f.reason}`).join("; ") });
      }
    } catch (error) {
      toast({ type: "error", title: tb.historyRevertFailed, message: errorMessage(error) });
    } finally {
      setRevertingTurn(null);
    }
  };

  const entryRow = (entry: HistoryEntry) => {
    const open = openTurn === entry.turnId;
    const isRevert = entry.op === "revert";
    const opKey = OP_LABELS[entry.op];
    const files = entry.files as RecordedFileChange[];
    const fileText = files.length === 1 ? files[0]!.relPath : plural(tb.historyFileCount, files.length);
    return (
      <li key={entry.turnId} data-slot="history-entry" data-turn={entry.turnId} data-op={entry.op} className="border-b border-(--tarnix-border-subtle) last:border-b-0">
        <button
          type="button"
          aria-expanded={open}
          onClick={() => setOpenTurn(open ? null : entry.turnId)}
          className="flex w-full min-w-0 items-center gap-2 px-2 py-2 text-left text-xs hover:bg-(--tarnix-bg-hover)"
        >
          {open ? <ChevronDown aria-hidden="true" className="size-3 shrink-0" /> : <ChevronRight aria-hidden="true" className="size-3 shrink-0" />}
          <span className="shrink-0 text-(--tarnix-text-tertiary)">{formatRelativeAge(entry.ts)}</span>
          <span className="shrink-0 font-medium text-(--tarnix-text-primary)">{opKey ? tb[opKey] : entry.op}</span>
          <span className="shrink-0 font-mono text-(--tarnix-text-secondary)">{fileText}</span>
          {!isRevert && entry.summary && (
            <span data-slot="history-summary" className="min-w-0 truncate text-(--tarnix-text-tertiary)">
              {entry.summary}
            </span>
          )}
        </button>
        {open && (
          <div className="px-6 pb-3">
            <ul className="m-0 flex list-none flex-col gap-2 p-0">
              {files.map((change, i) => {
                const actionKey = ACTION_LABELS[change.action];
                return (
                  <li key={`${change.relPath}-${i}`} data-action={change.action}>
                    <div className="flex items-center gap-2 text-xs">
                      <span className="rounded bg-(--tarnix-bg-muted) px-1.5 text-(--tarnix-text-secondary)">{actionKey ? tb[actionKey] : change.action}</span>
                      <span className="font-mono text-(--tarnix-text-primary)">{change.relPath}</span>
                    </div>
                    <FileChangeDiff key={generation} skillDir={skillDir} change={change} />
                  </li>
                );
              })}
            </ul>
            {!isRevert && (
              <button
                type="button"
                data-action="revert"
                disabled={revertingTurn === entry.turnId}
                onClick={() => void revert(entry)}
                className={cn(secondaryButtonClass, "mt-2 px-2 py-1 text-xs")}
              >
                {revertingTurn === entry.turnId ? (
                  <LoaderCircle aria-hidden="true" className="size-3 animate-spin" />
                ) : (
                  <RotateCcw aria-hidden="true" className="size-3" />
                )}
                {tb.historyRevert}
              </button>
            )}
          </div>
        )}
      </li>
    );
  };

  return (
    <Dialog
      slot="skill-history-modal"
      onClose={onClose}
      labelledBy={titleId}
      portal
      className="flex max-h-[85vh] w-full max-w-[768px] flex-col p-0"
    >
      <div className="flex shrink-0 items-center justify-between gap-3 border-b border-(--tarnix-border-subtle) px-5 py-3">
        <h2 id={titleId} className="m-0 truncate text-base font-semibold text-(--tarnix-text-primary)">
          {tb.historyModalTitle} — {skillName}
        </h2>
        <IconButton label={t.common.close} onClick={onClose}>
          <X aria-hidden="true" className="size-4" />
        </IconButton>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-3 py-2">
        {entries === null ? (
          <div role="status" aria-label="Loading" className="flex justify-center py-8">
            <LoaderCircle aria-hidden="true" className="size-5 animate-spin text-(--tarnix-text-tertiary)" />
          </div>
        ) : entries.length === 0 ? (
          <p data-slot="history-empty" className="px-2 py-6 text-center text-sm text-(--tarnix-text-tertiary)">
            {tb.historyEmpty}
          </p>
        ) : (
          <ul aria-label={tb.historyModalTitle} className="m-0 list-none p-0">
            {entries.map(entryRow)}
          </ul>
        )}
      </div>
    </Dialog>
  );
}
