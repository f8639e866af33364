// The diagnostics tab: the six groups of checks with their results, and the
// export of the diagnostic bundle.

import {
  AppWindow,
  Bot,
  Check,
  ChevronDown,
  ChevronRight,
  CircleAlert,
  CircleCheck,
  CircleMinus,
  CircleX,
  Copy,
  Download,
  FolderOpen,
  FolderLock,
  Globe,
  ListTree,
  LoaderCircle,
  Plug,
  RotateCw,
  Sparkles,
  Stethoscope,
  TriangleAlert,
  X,
} from "lucide-react";
import { useEffect, useRef, useState, type ComponentType } from "react";
import { cn } from "../../base/utils";
import { formatRelativeTime } from "../../chat/relativeTime";
import { useChatStore } from "../../chat/store/chatStore";
import { Switch } from "../../components/ui/Switch";
import { useEscapeKey } from "../../components/ui/useEscapeKey";
import { exportDiagnosticBundle, formatSize, type BundleResult } from "../../diagnostics/bundle";
import { classifyPathError } from "../../diagnostics/classify";
import { overallState, useDiagnosticsStore } from "../../diagnostics/diagnosticsStore";
import { DIAGNOSTIC_CATEGORIES, type DiagnosticCategory, type DiagnosticResult } from "../../diagnostics/types";
import { useI18n } from "../../i18n";
import { basename, hasNativeWindow, readFile, revealItemInDir } from "../../platform";
import { writeClipboardText } from "../../platform/clipboard";
import { useSettingsStore } from "../../settings/settingsStore";
import { useToastStore } from "../../toasts/toastStore";
import { errorMessage } from "../../base/errors";

type Strings = ReturnType<typeof useI18n>["t"]["diagnostic"];

const CATEGORY_TEXT: Record<DiagnosticCategory, keyof Strings> = {
  "ai-services": "categoryAiServices",
  permissions: "categoryPermissions",
  mcp: "categoryMcp",
  skills: "categorySkills",
  network: "categoryNetwork",
  app: "categoryApp",
};

const CATEGORY_ICON: Record<DiagnosticCategory, ComponentType<{ className?: string }>> = {
  "ai-services": Bot,
  permissions: FolderLock,
  mcp: Plug,
  skills: Sparkles,
  network: Globe,
  app: AppWindow,
};

const INCLUDED_FILES = [
  "meta.json",
  "diagnostic-snapshot.json",
  "conversation/messages.jsonl",
  "conversation/index-entry.json",
  "settings/settings.json",
  "settings/providers.json",
  "skills/installed.json",
  "mcp/servers.json",
  "permissions/capabilities.json",
  "permissions/grants.json",
  "README.txt",
];

// Checks that call the AI services cost the user money: the page's own
// first run leaves them for the user to start.
const NOT_RUN_UNASKED: readonly DiagnosticCategory[] = ["ai-services"];

const GREEN = "text-[var(--tarnix-success,#16a34a)]";
const RED = "text-(--color-destructive)";
const AMBER = "text-amber-600";
const MUTED = "text-(--tarnix-text-muted)";

function useFlash(ms: number): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return [
    on,
    () => {
      setOn(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setOn(false), ms);
    },
  ];
}

function StatusIcon({ result, spinning }: { result: DiagnosticResult; spinning: boolean }) {
  if (spinning) return <LoaderCircle className="size-4 shrink-0 animate-spin text-(--color-accent)" aria-label="checking" />;
  switch (result.status) {
    case "passed":
      return <CircleCheck className={cn("size-4 shrink-0", GREEN)} aria-label="passed" />;
    case "failed":
      return <CircleX className={cn("size-4 shrink-0", RED)} aria-label="failed" />;
    case "warning":
      return <TriangleAlert className={cn("size-4 shrink-0", AMBER)} aria-label="warning" />;
    default:
      return <CircleMinus className={cn("size-4 shrink-0", MUTED)} aria-label="skipped" />;
  }
}

function ResultRow({ result, t }: { result: DiagnosticResult; t: Strings }) {
  const reRunning = useDiagnosticsStore((s) => s.reRunning.includes(result.id));
  const isChecking = useDiagnosticsStore((s) => s.isChecking);
  const [showDetail, setShowDetail] = useState(false);
  const [copied, flashCopied] = useFlash(1500);
  const troubled = result.status === "failed" || result.status === "warning";
  const detail = result.errorDetail ?? "";
  const hasDetail = detail.trim() !== "" && detail !== result.errorMessage;

  const runAction = () => {
    const action = result.suggestedAction;
    if (!action) return;
    if (action.type === "open-settings") useSettingsStore.getState().openSystemSettings(action.target);
    else if (action.type === "open-toolbox") useSettingsStore.getState().openToolbox(action.target);
    else void useDiagnosticsStore.getState().runItem(result.id);
  };
  const copy = () => {
    const body = detail.trim() !== "" ? detail : result.errorMessage || "(no detail)";
    writeClipboardText(`[diagnostic] ${result.category}/${result.name}: ${body}`).then(flashCopied, () => {});
  };

  return (
    <li className="group px-3 py-2" data-result-id={result.id} data-status={result.status}>
      <div className="flex items-center gap-2">
        <StatusIcon result={result} spinning={reRunning} />
        <span className="min-w-0 flex-1 truncate text-sm text-(--tarnix-text-primary)">{result.name}</span>
        {result.metric && <span className={cn("shrink-0 text-xs", MUTED)}>{result.metric}</span>}
        {troubled && (
          <span className="flex shrink-0 items-center gap-1 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100">
            {result.suggestedAction && (
              <button type="button" className="rounded px-1.5 py-0.5 text-xs text-(--color-accent) hover:bg-(--tarnix-bg-hover)" onClick={runAction}>
                {result.suggestedAction.label}
              </button>
            )}
            <button
              type="button"
              title={t.actionRecheck}
              aria-label={t.actionRecheck}
              disabled={reRunning || isChecking}
              className="rounded p-1 hover:bg-(--tarnix-bg-hover) disabled:opacity-50"
              onClick={() => void useDiagnosticsStore.getState().runItem(result.id)}
            >
              <RotateCw className="size-3.5" />
            </button>
            <button type="button" title={t.actionCopyError} aria-label={t.actionCopyError} className="rounded p-1 hover:bg-(--tarnix-bg-hover)" onClick={copy}>
              {copied ? <Check className={cn("size-3.5", GREEN)} /> : <Copy className="size-3.5" />}
            </button>
          </span>
        )}
      </div>
      {troubled && result.errorMessage && (
        <p className={cn("mt-1 pl-6 text-xs", result.status === "failed" ? RED : AMBER)}>{result.errorMessage}</p>
      )}
      {hasDetail && (
        <div className="mt-1 pl-6">
          <button type="button" className={cn("text-xs underline-offset-2 hover:underline", MUTED)} onClick={() => setShowDetail((v) => !v)}>
            {showDetail ? t.detailHide : t.detailShow}
          </button>
          {showDetail && (
            <pre className="mt-1 max-h-40 overflow-auto rounded bg-(--tarnix-bg-muted) p-2 font-mono text-[11px] whitespace-pre-wrap break-all">{detail}</pre>
          )}
        </div>
      )}
    </li>
  );
}

function CategorySection({ category, t }: { category: DiagnosticCategory; t: Strings }) {
  const { plural } = useI18n();
  const results = useDiagnosticsStore((s) => s.results);
  const isChecking = useDiagnosticsStore((s) => s.isChecking);
  const own = Object.values(results).filter((r) => r.category === category);
  const passed = own.filter((r) => r.status === "passed").length;
  const warned = own.filter((r) => r.status === "warning").length;
  const failed = own.filter((r) => r.status === "failed").length;
  const allSkipped = own.length > 0 && own.every((r) => r.status === "skipped");
  const [folded, setFolded] = useState<boolean | null>(null);
  const [running, setRunning] = useState(false);

  // Folded at first when, the first time results show, all passed or all were skipped.
  useEffect(() => {
    if (folded !== null || own.length === 0) return;
    setFolded(own.every((r) => r.status === "passed") || allSkipped);
  }, [folded, own.length, allSkipped, own]);

  let summary = "—";
  if (own.length > 0) {
    if (allSkipped) summary = t.categorySummaryEmpty;
    else if (warned === 0 && failed === 0) summary = plural(t.categorySummaryAllPassed, passed, { n: passed });
    else summary = t.categorySummaryMixed.replace("{pass}", String(passed)).replace("{warn}", String(warned)).replace("{fail}", String(failed));
  }
  const Icon = CATEGORY_ICON[category];
  const open = folded === false || (folded === null && own.length > 0);
  const recheck = async () => {
    setRunning(true);
    try {
      await useDiagnosticsStore.getState().runCategory(category);
    } finally {
      setRunning(false);
    }
  };
  const notRun = own.length === 0 && !isChecking && !running && NOT_RUN_UNASKED.includes(category);

  return (
    <section className="rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-card)" data-category={category}>
      <div className="flex items-center gap-2 px-3 py-2">
        <button type="button" className="flex min-w-0 flex-1 items-center gap-2 text-left" aria-expanded={open} onClick={() => setFolded(open)}>
          {open ? <ChevronDown className="size-4 shrink-0" /> : <ChevronRight className="size-4 shrink-0" />}
          <Icon className="size-4 shrink-0" />
          <span className="text-sm font-medium">{t[CATEGORY_TEXT[category]] as string}</span>
          <span className={cn("ml-auto truncate text-xs", failed > 0 ? RED : warned > 0 ? AMBER : MUTED)} data-summary>
            {summary}
          </span>
        </button>
        <button
          type="button"
          title={t.categoryRecheck}
          aria-label={t.categoryRecheck}
          disabled={isChecking || running}
          className="rounded p-1 hover:bg-(--tarnix-bg-hover) disabled:opacity-50"
          onClick={() => void recheck()}
        >
          <RotateCw className={cn("size-3.5", running && "animate-spin")} />
        </button>
      </div>
      {notRun && (
        <div className="flex items-center gap-3 border-t border-(--tarnix-border-subtle) px-3 py-2" data-not-run>
          <span className={cn("flex-1 text-xs", MUTED)}>{t.categoryNotRun}</span>
          <button
            type="button"
            className="rounded-md border border-(--tarnix-border) px-2 py-1 text-xs hover:bg-(--tarnix-bg-hover)"
            onClick={() => void recheck()}
          >
            {t.categoryRun}
          </button>
        </div>
      )}
      {open && own.length > 0 && (
        <ul className="divide-y divide-(--tarnix-border-subtle) border-t border-(--tarnix-border-subtle)">
          {own.map((r) => (
            <ResultRow key={r.id} result={r} t={t} />
          ))}
        </ul>
      )}
    </section>
  );
}

function Banner({ t }: { t: Strings }) {
  const { plural } = useI18n();
  const state = useDiagnosticsStore(overallState);
  const results = useDiagnosticsStore((s) => s.results);
  const lastCheckedAt = useDiagnosticsStore((s) => s.lastCheckedAt);
  const isChecking = useDiagnosticsStore((s) => s.isChecking);
  const list = Object.values(results);
  const count = (status: string) => list.filter((r) => r.status === status).length;
  let text: string;
  let tone: string;
  let Icon: ComponentType<{ className?: string }> = CircleCheck;
  switch (state) {
    case "all-passed":
      text = t.bannerAllPassed;
      tone = GREEN;
      break;
    case "has-warnings":
      text = plural(t.bannerHasWarnings, count("warning"), { n: count("warning") });
      tone = AMBER;
      Icon = TriangleAlert;
      break;
    case "has-failures":
      text = plural(t.bannerHasFailures, count("failed"), { n: count("failed") });
      tone = RED;
      Icon = CircleAlert;
      break;
    case "checking":
      text = list.length > 0 ? `${t.bannerChecking}（${list.length}）` : t.bannerChecking;
      tone = "text-(--color-accent)";
      Icon = LoaderCircle;
      break;
    default:
      text = t.bannerNoData;
      tone = MUTED;
      Icon = CircleMinus;
  }
  return (
    <div className="flex items-center gap-3 rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-card) px-4 py-3" data-overall={state}>
      <Icon className={cn("size-5 shrink-0", tone, state === "checking" && "animate-spin")} />
      <div className="min-w-0 flex-1">
        <div className={cn("text-sm font-medium", tone)} data-banner>
          {text}
        </div>
        {state !== "no-data" && lastCheckedAt !== null && (
          <div className={cn("text-xs", MUTED)}>{t.lastChecked.replace("{when}", formatRelativeTime(lastCheckedAt))}</div>
        )}
      </div>
      <button
        type="button"
        disabled={isChecking}
        className="flex items-center gap-1.5 rounded-md border border-(--tarnix-border) px-3 py-1.5 text-sm hover:bg-(--tarnix-bg-hover) disabled:opacity-60"
        onClick={() => void useDiagnosticsStore.getState().runAll()}
      >
        <RotateCw className={cn("size-3.5", isChecking && "animate-spin")} />
        {state === "no-data" ? t.runAll : t.runAllAgain}
      </button>
    </div>
  );
}

function ManifestDialog({ files, onClose, t }: { files: string[]; onClose: () => void; t: Strings }) {
  useEscapeKey(true, onClose);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40" onClick={onClose} data-manifest-backdrop>
      <div role="dialog" aria-modal="true" aria-label={t.manifestTitle} className="w-96 max-w-[90vw] rounded-lg bg-(--tarnix-bg-elevated,white) p-4 shadow-xl" onClick={(e) => e.stopPropagation()}>
        <div className="mb-2 flex items-center justify-between">
          <h3 className="text-sm font-medium">{t.manifestTitle}</h3>
          <button type="button" aria-label={t.manifestClose} title={t.manifestClose} className="rounded p-1 hover:bg-(--tarnix-bg-hover)" onClick={onClose}>
            <X className="size-4" />
          </button>
        </div>
        <ul className="max-h-72 overflow-auto font-mono text-xs">
          {files.map((f) => (
            <li key={f} className="py-0.5">
              {f}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}

/** Offers the written zip as a download of the page (serve mode has no file manager to show it in). */
async function downloadBundle(path: string): Promise<void> {
  const bytes = await readFile(path);
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "application/zip" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = basename(path);
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

function SuccessCard({ bundle, onDismiss, t }: { bundle: BundleResult; onDismiss: () => void; t: Strings }) {
  const { plural } = useI18n();
  const [copied, flashCopied] = useFlash(1500);
  const [manifest, setManifest] = useState(false);
  const native = hasNativeWindow();
  const button = "flex items-center gap-1 rounded-md border border-(--tarnix-border) px-2 py-1 text-xs hover:bg-(--tarnix-bg-hover)";
  return (
    <div className="rounded-lg border border-green-600/40 bg-green-600/5 p-3" data-export-success>
      <div className={cn("flex items-center gap-2 text-sm font-medium", GREEN)}>
        <CircleCheck className="size-4" />
        {t.successTitle}
      </div>
      <div className="mt-1 font-mono text-xs break-all" data-bundle-name>
        {basename(bundle.path)}
      </div>
      <div className={cn("mt-0.5 text-xs", MUTED)}>
        {plural(t.successMeta, bundle.fileList.length, { size: formatSize(bundle.sizeBytes), scrubbed: bundle.scrubbedTextCount })}
      </div>
      <div className="mt-2 flex flex-wrap gap-2">
        {native ? (
          <button type="button" className={button} onClick={() => void revealItemInDir(bundle.path).catch(() => {})}>
            <FolderOpen className="size-3.5" />
            {t.successOpenFinder}
          </button>
        ) : (
          <button type="button" className={button} onClick={() => void downloadBundle(bundle.path).catch(() => {})}>
            <Download className="size-3.5" />
            {t.successDownload}
          </button>
        )}
        <button type="button" className={button} onClick={() => writeClipboardText(bundle.path).then(flashCopied, () => {})}>
          {copied ? <Check className={cn("size-3.5", GREEN)} /> : <Copy className="size-3.5" />}
          {copied ? t.pathCopied : t.successCopyPath}
        </button>
        <button type="button" className={button} onClick={() => setManifest(true)}>
          <ListTree className="size-3.5" />
          {t.successManifest}
        </button>
        <button type="button" className={cn(button, "ml-auto")} onClick={onDismiss}>
          {t.successDismiss}
        </button>
      </div>
      {manifest && <ManifestDialog files={bundle.fileList} onClose={() => setManifest(false)} t={t} />}
    </div>
  );
}

function ExportSection({ t }: { t: Strings }) {
  const includeRawText = useDiagnosticsStore((s) => s.includeRawText);
  const exporting = useDiagnosticsStore((s) => s.exportInProgress);
  const [bundle, setBundle] = useState<BundleResult | null>(null);
  const [showIncluded, setShowIncluded] = useState(false);
  const [showPrivacy, setShowPrivacy] = useState(false);

  const toggleRaw = () => {
    const on = !useDiagnosticsStore.getState().includeRawText;
    useDiagnosticsStore.getState().setIncludeRawText(on);
    if (on) useToastStore.getState().addToast({ type: "warning", title: t.exportIncludeRawWarning, duration: 4000 });
  };
  const exportNow = async () => {
    const store = useDiagnosticsStore.getState();
    if (store.exportInProgress) return;
    store.setExportInProgress(true);
    try {
      const conversationId = useChatStore.getState().activeConversationId ?? undefined;
      const result = await exportDiagnosticBundle({ includeRawText: store.includeRawText, ...(conversationId ? { conversationId } : {}) });
      useDiagnosticsStore.getState().setLastExportPath(result.path);
      setBundle(result);
    } catch (error) {
      const raw = errorMessage(error);
      const c = classifyPathError(raw);
      useToastStore.getState().addToast({
        type: "error",
        title: t.exportFailed,
        message: c.key === "unknown" ? raw : `${c.message}\n${raw}`,
        duration: 6000,
      });
    } finally {
      useDiagnosticsStore.getState().setExportInProgress(false);
    }
  };

  const fold = "flex items-center gap-1 text-xs text-(--tarnix-text-secondary) hover:text-(--tarnix-text-primary)";
  return (
    <section className="rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-card) p-4" data-export>
      <h3 className="text-sm font-medium">{t.exportTitle}</h3>
      <p className={cn("mt-1 text-xs", MUTED)}>{t.exportDesc}</p>
      <div className="mt-3 flex flex-col gap-2">
        <button type="button" className={fold} aria-expanded={showIncluded} onClick={() => setShowIncluded((v) => !v)}>
          {showIncluded ? <ChevronDown className="size-3.5" /> : <ChevronRight className="size-3.5" />}
          {t.exportIncluded}
        </button>
        {showIncluded && (
          <div className="pl-5 text-xs">
            <div className={MUTED}>{t.exportIncludedListTitle}</div>
            <ul className="mt-1 font-mono">
              {INCLUDED_FILES.map((f) => (
                <li key={f}>{f}</li>
              ))}
            </ul>
          </div>
        )}
        <button type="button" className={fold} aria-expanded={showPrivacy} onClick={() => setShowPrivacy((v) => !v)}>
          {showPrivacy ? <ChevronDown className="size-3.5" /> : <ChevronRight className="size-3.5" />}
          {t.exportPrivacy}
        </button>
        {showPrivacy && <p className={cn("pl-5 text-xs", MUTED)}>{t.exportPrivacyText}</p>}
        <label className="flex items-center gap-2 text-xs">
          <Switch checked={includeRawText} onChange={toggleRaw} />
          <span>{t.exportIncludeRaw}</span>
        </label>
      </div>
      <button
        type="button"
        disabled={exporting}
        className="mt-3 flex items-center gap-1.5 rounded-md bg-(--color-primary) px-3 py-1.5 text-sm text-(--color-primary-foreground) disabled:opacity-60"
        onClick={() => void exportNow()}
        data-export-button
      >
        {exporting && <LoaderCircle className="size-3.5 animate-spin" />}
        {exporting ? t.exportInProgress : t.exportButton}
      </button>
      {bundle && (
        <div className="mt-3">
          <SuccessCard bundle={bundle} onDismiss={() => setBundle(null)} t={t} />
        </div>
      )}
    </section>
  );
}

export function DiagnosticsPage() {
  const { t } = useI18n();
  const d = t.diagnostic;
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    const s = useDiagnosticsStore.getState();
    // The first open checks everything that costs nothing; the service tests wait for the user.
    if (s.lastCheckedAt === null && !s.isChecking) void s.runAll({ except: NOT_RUN_UNASKED });
  }, []);

  return (
    <div className="flex flex-col gap-4 p-6" data-page="diagnostic">
      <header className="flex items-start gap-3">
        <Stethoscope className="mt-0.5 size-5 shrink-0" />
        <div>
          <h2 className="text-base font-semibold">{d.title}</h2>
          <p className={cn("text-xs", MUTED)}>{d.desc}</p>
        </div>
      </header>
      <Banner t={d} />
      {DIAGNOSTIC_CATEGORIES.map((c) => (
        <CategorySection key={c} category={c} t={d} />
      ))}
      <ExportSection t={d} />
    </div>
  );
}
