import { useState, type ReactNode } from "react";
import { AlertTriangle, FilePen, Folder, FolderOpen, Shield, Terminal, X } from "lucide-react";
import { useI18n } from "../../i18n";
import type { GrantDuration } from "../../permissions/permissionStore";
import { cn } from "../../base/utils";
import { useEscapeKey } from "../../components/ui/useEscapeKey";

export type PermissionRequestType = "workspace" | "shell" | "file-write" | "file-read" | "folder-select";

export interface PermissionRequest {
  type: PermissionRequestType;
  path?: string;
  reason?: string;
}

export interface PermissionRequestCardProps {
  request: PermissionRequest;
  onAllow?: (duration: GrantDuration) => void;
  onDeny: () => void;
  onChooseFolder?: () => void;
  onAuthorize?: () => void;
}

const DURATIONS: readonly GrantDuration[] = ["once", "session", "24h", "always"];

const TYPE_LOOK: Record<Exclude<PermissionRequestType, "folder-select">, { icon: ReactNode; tone: string }> = {
  workspace: { icon: <Folder />, tone: "bg-blue-50 text-blue-600" },
  "file-read": { icon: <Folder />, tone: "bg-emerald-50 text-emerald-600" },
  "file-write": { icon: <FilePen />, tone: "bg-amber-50 text-amber-600" },
  shell: { icon: <Terminal />, tone: "bg-purple-50 text-purple-600" },
};

/** The dimmed layer over the window and the centred card with its close button. */
export function ModalCard({ slot, onClose, closeLabel, children }: { slot: string; onClose: () => void; closeLabel: string; children: ReactNode }) {
  useEscapeKey(true, onClose);
  return (
    <div data-slot={slot} className="fixed inset-0 z-[9999] flex items-center justify-center bg-black/40 animate-in">
      <div role="dialog" aria-modal="true" className="relative w-full max-w-[28rem] rounded-2xl bg-white p-6 shadow-xl animate-in">
        <button
          type="button"
          aria-label={closeLabel}
          title={closeLabel}
          onClick={onClose}
          className="absolute top-3 right-3 flex size-7 items-center justify-center rounded-md text-(--tarnix-text-tertiary) hover:bg-(--tarnix-bg-hover) [&_svg]:size-4"
        >
          <X />
        </button>
        {children}
      </div>
    </div>
  );
}

function CapabilityList({ heading, items }: { heading: string; items: readonly string[] }) {
  return (
    <div className="mb-3">
      <p className="mb-1.5 text-sm font-medium text-(--tarnix-text-primary)">{heading}</p>
      <ul className="m-0 list-none space-y-1 p-0">
        {items.map((item) => (
          <li key={item} className="flex items-center gap-2 text-sm text-(--tarnix-text-secondary) [&_svg]:size-3.5 [&_svg]:text-emerald-600">
            <Shield aria-hidden="true" />
            {item}
          </li>
        ))}
      </ul>
    </div>
  );
}

function PathBox({ path }: { path: string }) {
  return (
    <div data-slot="permission-path" className="mb-3 break-all rounded-lg bg-(--tarnix-bg-muted) px-3 py-2 font-mono text-xs text-(--tarnix-text-primary)">
      {path}
    </div>
  );
}

function Warning({ text, strong }: { text: string; strong?: boolean }) {
  return (
    <p className={cn("mb-4 flex items-start gap-2 text-xs [&_svg]:mt-0.5 [&_svg]:size-3.5 [&_svg]:shrink-0", strong ? "text-red-600" : "text-amber-700")}>
      <AlertTriangle aria-hidden="true" />
      <span>{text}</span>
    </p>
  );
}

const buttonBase = "h-9 rounded-lg px-4 text-sm font-medium transition-colors";
const secondaryButton = cn(buttonBase, "border border-(--tarnix-border) bg-white text-(--tarnix-text-primary) hover:bg-(--tarnix-bg-hover)");
const primaryButton = cn(buttonBase, "bg-(--tarnix-text-primary) text-white hover:opacity-90");
const dangerButton = cn(buttonBase, "bg-red-600 text-white hover:bg-red-700");

/**
 * Asks the user for a permission: a folder, shell commands, reading or
 * writing files with a chosen duration, or a working folder to choose.
 */
export function PermissionRequestCard({ request, onAllow, onDeny, onChooseFolder, onAuthorize }: PermissionRequestCardProps) {
  const { t } = useI18n();
  const texts = t.permission;
  const [duration, setDuration] = useState<GrantDuration>("session");
  const [confirmingAlways, setConfirmingAlways] = useState(false);

  if (request.type === "folder-select") {
    const folder = texts.folderSelect;
    return (
      <ModalCard slot="permission-request-card" onClose={onDeny} closeLabel={t.common.close}>
        {request.path ? (
          <>
            <CardHeader icon={<Folder />} tone="bg-blue-50 text-blue-600" title={folder.authorizeTitle} description={folder.authorizeDescription} />
            <PathBox path={request.path} />
            <CapabilityList heading={texts.juxCanDo} items={folder.authorizeCapabilities} />
            <Warning text={folder.authorizeWarning} />
            <div className="flex justify-end gap-2">
              <button type="button" className={secondaryButton} onClick={onDeny}>
                {texts.deny}
              </button>
              <button type="button" className={primaryButton} onClick={() => onAuthorize?.()}>
                {folder.authorizeButton}
              </button>
            </div>
            <div className="mt-3 text-center">
              <button type="button" className="text-sm text-(--tarnix-text-secondary) underline-offset-4 hover:underline" onClick={() => onChooseFolder?.()}>
                {folder.chooseDifferent}
              </button>
            </div>
          </>
        ) : (
          <div className="flex flex-col items-center text-center">
            <div className="mb-3 flex size-14 items-center justify-center rounded-2xl bg-blue-50 text-blue-600 [&_svg]:size-8">
              <FolderOpen aria-hidden="true" />
            </div>
            <h2 className="m-0 mb-1 text-base font-semibold text-(--tarnix-text-primary)">{folder.title}</h2>
            <p className="m-0 mb-4 text-sm text-(--tarnix-text-secondary)">{folder.description}</p>
            <button type="button" className={cn(primaryButton, "h-11 w-full")} onClick={() => onChooseFolder?.()}>
              {folder.selectButton}
            </button>
            <p className="m-0 mt-2 text-xs text-(--tarnix-text-tertiary)">{folder.hint}</p>
          </div>
        )}
      </ModalCard>
    );
  }

  const record = { workspace: texts.workspace, shell: texts.shell, "file-write": texts.fileWrite, "file-read": texts.fileRead }[request.type] ?? texts.workspace;
  const look = TYPE_LOOK[request.type] ?? TYPE_LOOK.workspace;
  const durationLabel: Record<GrantDuration, string> = {
    once: texts.durationOnce,
    session: texts.durationSession,
    "24h": texts.duration24h,
    always: texts.durationAlways,
  };
  const allowLabel: Record<GrantDuration, string> = {
    once: texts.allowOnceButton,
    session: texts.allowSessionButton,
    "24h": texts.allow24hButton,
    always: texts.allowAlwaysButton,
  };

  const allow = () => {
    if (duration === "always" && !confirmingAlways) {
      setConfirmingAlways(true);
      return;
    }
    onAllow?.(duration);
  };
  const deny = () => {
    if (confirmingAlways) setConfirmingAlways(false);
    else onDeny();
  };

  return (
    <ModalCard slot="permission-request-card" onClose={onDeny} closeLabel={t.common.close}>
      <CardHeader icon={look.icon} tone={look.tone} title={record.title} description={record.description} />
      {request.path ? <PathBox path={request.path} /> : null}
      <CapabilityList heading={texts.juxCanDo} items={record.capabilities} />
      <Warning text={record.warning} />
      <div className="mb-4">
        <p className="mb-1.5 text-xs font-medium text-(--tarnix-text-secondary)">{texts.durationLabel}</p>
        <div role="radiogroup" aria-label={texts.durationLabel} className="grid grid-cols-2 gap-1.5">
          {DURATIONS.map((choice) => (
            <button
              key={choice}
              type="button"
              role="radio"
              aria-checked={duration === choice}
              onClick={() => {
                setDuration(choice);
                setConfirmingAlways(false);
              }}
              className={cn(
                "rounded-lg border px-3 py-1.5 text-xs transition-colors",
                duration === choice
                  ? "border-(--tarnix-text-primary) bg-(--tarnix-bg-active) font-medium text-(--tarnix-text-primary)"
                  : "border-(--tarnix-border) text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-hover)",
              )}
            >
              {durationLabel[choice]}
            </button>
          ))}
        </div>
      </div>
      {confirmingAlways ? <Warning text={texts.durationAlwaysConfirm} strong /> : null}
      <div className="flex justify-end gap-2">
        <button type="button" className={secondaryButton} onClick={deny}>
          {confirmingAlways ? t.common.cancel : texts.deny}
        </button>
        <button type="button" className={confirmingAlways ? dangerButton : primaryButton} onClick={allow}>
          {confirmingAlways ? t.common.confirm : allowLabel[duration]}
        </button>
      </div>
    </ModalCard>
  );
}

function CardHeader({ icon, tone, title, description }: { icon: ReactNode; tone: string; title: string; description: string }) {
  return (
    <div className="mb-4 flex items-start gap-3 pr-6">
      <div className={cn("flex size-10 shrink-0 items-center justify-center rounded-xl [&_svg]:size-5", tone)} aria-hidden="true">
        {icon}
      </div>
      <div>
        <h2 className="m-0 text-base font-semibold text-(--tarnix-text-primary)">{title}</h2>
        <p className="m-0 mt-0.5 text-sm text-(--tarnix-text-secondary)">{description}</p>
      </div>
    </div>
  );
}
