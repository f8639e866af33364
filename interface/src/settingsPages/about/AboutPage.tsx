import { useEffect, useRef, useState, type ComponentProps, type MouseEvent } from "react";
import Markdown, { type Components, type ExtraProps } from "react-markdown";
import remarkGfm from "remark-gfm";
import { CircleAlert, CircleCheck, Download, RefreshCw } from "lucide-react";
import { APP_VERSION } from "../../base/appVersion";
import { cn } from "../../base/utils";
import { AVATAR_LOGO_DATA_URL } from "../../components/avatarLogo";
import { useI18n } from "../../i18n";
import { createLogger } from "../../platform/logger";
import { openUrl } from "../../platform/opener";
import { useSettingsStore } from "../../settings/settingsStore";
import { checkForUpdatesNow, openPendingUpdate, plainVersion } from "../../updates/updateCheck";
import { errorMessage } from "../../base/errors";

const log = createLogger("AboutPage");

/**
 * Where the page's own checks stand. "unchecked" says nothing, so the page
 * never claims to be up to date before a check has found no newer version;
 * a failure stays, with its reason, until the next check.
 */
type CheckStatus =
  | { kind: "unchecked" }
  | { kind: "just-checked" }
  | { kind: "up-to-date" }
  | { kind: "error"; reason: string };

const STATUS_MS = 3_000;
const REMARK_PLUGINS = [remarkGfm];

/** Links of the release notes never navigate the page; web addresses open in the browser. */
function openNotesLink(event: MouseEvent<HTMLAnchorElement>, href: string | undefined): void {
  event.preventDefault();
  if (!href || !/^https?:\/\//i.test(href)) return;
  openUrl(href).catch((error: unknown) => log.warn("Failed to open link:", error));
}

const NOTES_COMPONENTS: Components = {
  a: ({ href, children, node: _node, ...rest }: ComponentProps<"a"> & ExtraProps) => (
    <a {...rest} href={href} onClick={(event) => openNotesLink(event, href)} className="text-(--tarnix-clay) underline">
      {children}
    </a>
  ),
  h1: ({ children }) => <h3 className="mt-2 text-[13px] font-semibold">{children}</h3>,
  h2: ({ children }) => <h4 className="mt-2 text-[13px] font-semibold">{children}</h4>,
  h3: ({ children }) => <h5 className="mt-2 text-xs font-semibold">{children}</h5>,
  ul: ({ children }) => <ul className="ml-4 list-disc space-y-0.5">{children}</ul>,
  ol: ({ children }) => <ol className="ml-4 list-decimal space-y-0.5">{children}</ol>,
  strong: ({ children }) => <strong className="font-semibold">{children}</strong>,
  p: ({ children }) => <p className="my-1">{children}</p>,
};

/** Release notes as Markdown; raw HTML in them is dropped, never rendered. */
function ReleaseNotes({ notes }: { notes: string }) {
  return (
    <div data-release-notes className="text-xs leading-relaxed text-(--tarnix-text-secondary)">
      <Markdown remarkPlugins={REMARK_PLUGINS} skipHtml components={NOTES_COMPONENTS}>
        {notes}
      </Markdown>
    </div>
  );
}

export function AboutPage() {
  const { t } = useI18n();
  const updateInfo = useSettingsStore((s) => s.updateInfo);
  const checking = useSettingsStore((s) => s.updateChecking);
  const [status, setStatus] = useState<CheckStatus>({ kind: "unchecked" });
  const [openError, setOpenError] = useState<string | null>(null);
  const statusTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(statusTimer.current);
    };
  }, []);

  const check = async () => {
    clearTimeout(statusTimer.current);
    setStatus({ kind: "unchecked" });
    const outcome = await checkForUpdatesNow();
    if (!mounted.current) return;
    if (outcome.kind === "failed") setStatus({ kind: "error", reason: outcome.reason });
    else if (outcome.kind === "up-to-date") {
      setStatus({ kind: "just-checked" });
      statusTimer.current = setTimeout(() => setStatus({ kind: "up-to-date" }), STATUS_MS);
    }
  };

  const download = async () => {
    setOpenError(null);
    try {
      await openPendingUpdate();
    } catch (error) {
      if (mounted.current) setOpenError(errorMessage(error));
    }
  };

  return (
    <div className="mx-auto flex w-full max-w-md flex-col items-center gap-5 py-6">
      <div className="flex flex-col items-center gap-2">
        <img src={AVATAR_LOGO_DATA_URL} alt="Tarnix" width={80} height={80} className="size-20 rounded-2xl" />
        <h2 className="text-2xl font-bold text-(--tarnix-text-primary)">{t.common.appName}</h2>
        <p className="text-sm text-(--tarnix-text-secondary)">{t.common.appSlogan}</p>
      </div>

      <div data-current-version className="flex items-center gap-2 text-sm text-(--tarnix-text-secondary)">
        <span>{t.updates.currentVersion}</span>
        <span className="font-bold text-(--tarnix-text-primary)">v{APP_VERSION}</span>
      </div>

      {updateInfo ? (
        <div
          data-update-card
          className="w-full rounded-xl border border-(--tarnix-clay-ring) bg-(--tarnix-clay-bg) p-4 text-(--tarnix-text-primary)"
        >
          <div className="flex items-center gap-2 text-sm font-medium">
            <span>{t.updates.newVersionAvailable}</span>
            <span data-new-version className="font-mono text-(--tarnix-clay)">
              v{plainVersion(updateInfo.version)}
            </span>
          </div>
          {(updateInfo.releaseNotes !== "" || updateInfo.releaseUrl !== "") && (
            <div className="mt-3">
              <div className="text-xs font-semibold text-(--tarnix-text-secondary)">{t.updates.releaseNotes}</div>
              {updateInfo.releaseNotes.trim() !== "" && <ReleaseNotes notes={updateInfo.releaseNotes} />}
            </div>
          )}
          {openError !== null ? (
            <div role="alert" data-download-failed className="mt-3 flex flex-col gap-1 text-xs text-red-600">
              <div className="flex items-center gap-1.5">
                <CircleAlert className="size-4" />
                <span>{t.updates.downloadFailed}</span>
                <button type="button" onClick={() => void download()} className="ml-auto font-medium underline">
                  {t.updates.retry}
                </button>
              </div>
              <div className="break-all text-red-500/80">{openError}</div>
            </div>
          ) : (
            <button
              type="button"
              onClick={() => void download()}
              className="mt-3 inline-flex items-center gap-1.5 rounded-lg bg-(--tarnix-clay) px-3 py-1.5 text-xs font-medium text-white hover:bg-(--tarnix-clay-hover)"
            >
              <Download className="size-4" />
              {t.updates.downloadUpdate}
            </button>
          )}
        </div>
      ) : (
        <div data-check-status={status.kind} className="flex w-full items-center gap-2 text-sm">
          {status.kind === "error" ? (
            <div role="alert" className="flex flex-col gap-1 text-red-600">
              <span className="flex items-center gap-2">
                <CircleAlert className="size-4" />
                {t.updates.checkFailed}
              </span>
              <span data-check-failure-reason className="break-all text-xs text-red-500/80">
                {status.reason}
              </span>
            </div>
          ) : status.kind === "just-checked" ? (
            <>
              <span className="flex items-center gap-2 text-green-600">
                <CircleCheck className="size-4 scale-110" />
                {t.updates.upToDate}
              </span>
              <span className="ml-auto text-xs text-(--tarnix-text-muted) animate-[tarnix-fade_0.3s_ease-out]">
                {t.updates.justChecked}
              </span>
            </>
          ) : status.kind === "up-to-date" ? (
            <span className="flex items-center gap-2 text-(--tarnix-text-secondary)">
              <CircleCheck className="size-4" />
              {t.updates.upToDate}
            </span>
          ) : null}
        </div>
      )}

      <button
        type="button"
        disabled={checking}
        onClick={() => void check()}
        className="inline-flex w-full items-center justify-center gap-2 rounded-lg border border-(--tarnix-border) px-4 py-2 text-sm font-medium text-(--tarnix-text-primary) hover:bg-(--tarnix-bg-hover) disabled:opacity-60"
      >
        <RefreshCw className={cn("size-4", checking && "animate-spin")} />
        {checking ? t.updates.checking : t.updates.checkForUpdates}
      </button>

      <footer className="text-center text-xs text-(--tarnix-text-muted)">© 2026 {t.common.appName}</footer>
    </div>
  );
}
