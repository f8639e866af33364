import { useState, useSyncExternalStore, type ComponentType, type FormEvent, type ReactNode } from "react";
import { Folder, Info, Lock, Plus, ShieldCheck, ShieldHalf, X, Zap } from "lucide-react";
import { cn } from "../../base/utils";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { Switch } from "../../components/ui/Switch";
import { useI18n } from "../../i18n";
import { listWritableGrantedPaths } from "../../permissions/pathSafety";
import { usePermissionStore } from "../../permissions/permissionStore";
import { isMac } from "../../platform";
import { useSettingsStore } from "../../settings/settingsStore";
import type { PermissionMode } from "../../settings/types";
import { addWhitelistEntry, type WhitelistEntryError } from "../../tools/networkWhitelist";
import { updateNetworkWhitelist } from "../../tools/runCommand";

/** The built-in groups of the proxy's whitelist, as the user sees them. */
const PRESET_GROUPS = "npm · PyPI · GitHub · GitLab · Anthropic · OpenAI · DeepSeek";

export const PERMISSION_MODE_OPTIONS: ReadonlyArray<{
  mode: PermissionMode;
  icon: ComponentType<{ className?: string }>;
  /** The icon's colour when the mode is chosen. */
  color: string;
}> = [
  { mode: "default", icon: ShieldCheck, color: "text-blue-500" },
  { mode: "auto", icon: Zap, color: "text-green-600" },
  { mode: "strict", icon: Lock, color: "text-amber-500" },
];

// The grant table is no store: a revocation here tells the list to read it again.
let grantsChanged = 0;
const grantListeners = new Set<() => void>();
function bumpGrants(): void {
  grantsChanged++;
  for (const listener of grantListeners) listener();
}
function subscribeGrants(listener: () => void): () => void {
  grantListeners.add(listener);
  return () => grantListeners.delete(listener);
}

function Card({ tone, children, slot }: { tone: "green" | "blue" | "amber" | "plain"; children: ReactNode; slot: string }) {
  return (
    <div
      data-card={slot}
      data-tone={tone}
      className={cn(
        "flex items-start justify-between gap-4 rounded-xl border px-4 py-3 transition-colors",
        tone === "green" && "border-green-500/40 bg-green-500/5",
        tone === "blue" && "border-blue-500/40 bg-blue-500/5",
        tone === "amber" && "border-amber-500/40 bg-amber-500/5",
        tone === "plain" && "border-(--tarnix-border)",
      )}
    >
      {children}
    </div>
  );
}

function CardText({ title, subtitle, extra }: { title: string; subtitle: string; extra?: ReactNode }) {
  return (
    <div className="flex min-w-0 flex-col gap-0.5">
      <div className="flex items-center gap-1.5 text-sm font-medium text-(--tarnix-text-primary)">
        {title}
        {extra}
      </div>
      <div className="text-xs text-(--tarnix-text-tertiary)">{subtitle}</div>
    </div>
  );
}

function SandboxInfo() {
  const { t } = useI18n();
  const [open, setOpen] = useState(false);
  return (
    <span className="relative inline-flex" onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)}>
      <Info aria-hidden="true" className="size-3.5 text-(--tarnix-text-tertiary)" />
      {open && (
        <span
          data-slot="sandbox-info"
          className="absolute top-5 left-0 z-50 flex w-80 flex-col gap-1.5 rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-base) p-3 text-xs font-normal text-(--tarnix-text-secondary) shadow-lg"
        >
          <span>{t.settings.sandboxProtectedPaths}</span>
          <span>{t.settings.sandboxWritablePaths}</span>
        </span>
      )}
    </span>
  );
}

function errorText(t: ReturnType<typeof useI18n>["t"], error: WhitelistEntryError): string {
  return t.settings.networkEntryErrors[error];
}

function WhitelistPanel() {
  const { t } = useI18n();
  const whitelist = useSettingsStore((s) => s.networkWhitelist);
  const allowPrivateNetworks = useSettingsStore((s) => s.allowPrivateNetworks);
  const [input, setInput] = useState("");
  const [error, setError] = useState<WhitelistEntryError | null>(null);

  const add = (event?: FormEvent) => {
    event?.preventDefault();
    if (input.trim() === "") return;
    const result = addWhitelistEntry(useSettingsStore.getState().networkWhitelist, input);
    if (!result.ok) {
      setError(result.error);
      return;
    }
    setError(null);
    setInput("");
    if (!result.added) return;
    useSettingsStore.getState().setNetworkWhitelist(result.list);
    void updateNetworkWhitelist();
  };

  const remove = (entry: string) => {
    const s = useSettingsStore.getState();
    s.setNetworkWhitelist(s.networkWhitelist.filter((e) => e !== entry));
    void updateNetworkWhitelist();
  };

  return (
    <div data-slot="network-whitelist" className="flex flex-col gap-3 rounded-xl border border-(--tarnix-border) px-4 py-3">
      <label className="flex items-center justify-between gap-3 text-xs text-(--tarnix-text-secondary)">
        <span>{t.settings.allowPrivateNetworks}</span>
        <Switch
          size="sm"
          checked={allowPrivateNetworks}
          onChange={() => {
            const s = useSettingsStore.getState();
            s.setAllowPrivateNetworks(!s.allowPrivateNetworks);
            void updateNetworkWhitelist();
          }}
        />
      </label>
      <div className="text-sm font-medium text-(--tarnix-text-primary)">{t.settings.networkWhitelist}</div>
      <div className="flex flex-col gap-1 text-xs">
        <span className="text-(--tarnix-text-muted)">{t.settings.networkPreset}</span>
        <span className="text-(--tarnix-text-secondary)">{PRESET_GROUPS}</span>
      </div>
      {whitelist.length > 0 && (
        <div className="flex flex-col gap-1 text-xs">
          <span className="text-(--tarnix-text-muted)">{t.settings.networkCustom}</span>
          <ul className="m-0 flex list-none flex-col gap-0.5 p-0">
            {whitelist.map((entry) => (
              <li
                key={entry}
                data-whitelist-entry={entry}
                className="group flex items-center justify-between rounded-md px-2 py-1 font-mono hover:bg-(--tarnix-bg-hover)"
              >
                <span className="truncate">{entry}</span>
                <button
                  type="button"
                  aria-label={`${t.settings.networkWhitelistRemove} ${entry}`}
                  onClick={() => remove(entry)}
                  className="opacity-0 transition-opacity group-hover:opacity-100 focus:opacity-100"
                >
                  <X aria-hidden="true" className="size-3.5" />
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
      <form onSubmit={add} className="flex flex-col gap-1">
        <div className="flex items-center gap-2">
          <input
            type="text"
            value={input}
            aria-label={t.settings.networkWhitelist}
            aria-invalid={error !== null}
            aria-describedby={error !== null ? "network-whitelist-error" : undefined}
            placeholder={t.settings.networkWhitelistPlaceholder}
            onChange={(event) => {
              setInput(event.target.value);
              setError(null);
            }}
            className={cn(
              "h-8 min-w-0 flex-1 rounded-md border bg-transparent px-2 font-mono text-xs outline-none",
              error !== null ? "border-red-500" : "border-(--tarnix-border) focus:border-(--tarnix-clay)",
            )}
          />
          <button
            type="submit"
            disabled={input.trim() === ""}
            className="flex h-8 items-center gap-1 rounded-md border border-(--tarnix-border) px-2 text-xs hover:bg-(--tarnix-bg-hover) disabled:cursor-not-allowed disabled:opacity-50"
          >
            <Plus aria-hidden="true" className="size-3.5" />
            {t.settings.networkWhitelistAdd}
          </button>
        </div>
        {error !== null && (
          <p id="network-whitelist-error" role="alert" data-slot="whitelist-error" className="m-0 text-xs text-red-500">
            {errorText(t, error)}
          </p>
        )}
      </form>
    </div>
  );
}

function SandboxCards() {
  const { t } = useI18n();
  const sandboxEnabled = useSettingsStore((s) => s.sandboxEnabled);
  const networkIsolationEnabled = useSettingsStore((s) => s.networkIsolationEnabled);
  const [confirmOff, setConfirmOff] = useState(false);

  return (
    <>
      <Card slot="sandbox" tone={sandboxEnabled ? "green" : "plain"}>
        <CardText
          title={t.settings.sandboxProtection}
          subtitle={t.settings.sandboxProtectionDescription}
          extra={<SandboxInfo />}
        />
        <Switch
          size="md"
          checked={sandboxEnabled}
          onChange={() => {
            if (sandboxEnabled) setConfirmOff(true);
            else useSettingsStore.getState().setSandboxEnabled(true);
          }}
        />
      </Card>
      <ConfirmDialog
        open={confirmOff}
        variant="danger"
        title={t.settings.sandbox}
        message={t.settings.sandboxDisableWarning}
        confirmText={t.common.confirm}
        cancelText={t.common.cancel}
        onConfirm={() => {
          setConfirmOff(false);
          useSettingsStore.getState().setSandboxEnabled(false);
        }}
        onCancel={() => setConfirmOff(false)}
      />
      {sandboxEnabled && (
        <Card slot="network-isolation" tone={networkIsolationEnabled ? "blue" : "plain"}>
          <CardText title={t.settings.networkIsolation} subtitle={t.settings.networkIsolationDescription} />
          <Switch
            size="md"
            checked={networkIsolationEnabled}
            onChange={() => {
              // The proxy starts with the interface: the change takes effect at the next start.
              const s = useSettingsStore.getState();
              s.setNetworkIsolationEnabled(!s.networkIsolationEnabled);
            }}
          />
        </Card>
      )}
      {sandboxEnabled && networkIsolationEnabled && <WhitelistPanel />}
    </>
  );
}

export function PermissionModePicker() {
  const { t } = useI18n();
  const permissionMode = useSettingsStore((s) => s.permissionMode);
  const names: Record<PermissionMode, [string, string]> = {
    default: [t.settings.permissionModeDefault, t.settings.permissionModeDefaultDesc],
    auto: [t.settings.permissionModeAuto, t.settings.permissionModeAutoDesc],
    strict: [t.settings.permissionModeStrict, t.settings.permissionModeStrictDesc],
  };
  return (
    <div data-slot="permission-mode" className="grid grid-cols-3 gap-2">
      {PERMISSION_MODE_OPTIONS.map(({ mode, icon: Icon, color }) => {
        const chosen = mode === permissionMode;
        const [name, description] = names[mode];
        return (
          <button
            key={mode}
            type="button"
            data-permission-mode={mode}
            aria-pressed={chosen}
            onClick={() => useSettingsStore.getState().setPermissionMode(mode)}
            className={cn(
              "flex flex-col items-start gap-1 rounded-xl border px-3 py-2.5 text-left transition-colors",
              chosen ? "border-(--tarnix-clay) ring-1 ring-(--tarnix-clay)" : "border-(--tarnix-border) hover:bg-(--tarnix-bg-hover)",
            )}
          >
            <Icon className={cn("size-4", chosen ? color : "text-(--tarnix-text-tertiary)")} />
            <span className="text-sm font-medium text-(--tarnix-text-primary)">{name}</span>
            <span className="text-xs text-(--tarnix-text-tertiary)">{description}</span>
          </button>
        );
      })}
    </div>
  );
}

function ContentGuardCard() {
  const { t } = useI18n();
  const enabled = useSettingsStore((s) => s.safety.enableContentGuard);
  const [confirmOff, setConfirmOff] = useState(false);
  return (
    <>
      <Card slot="content-guard" tone={enabled ? "green" : "amber"}>
        <CardText title={t.settings.contentGuardTitle} subtitle={t.settings.contentGuardDesc} />
        <Switch
          size="md"
          checked={enabled}
          onChange={() => {
            if (enabled) setConfirmOff(true);
            else useSettingsStore.getState().setContentGuardEnabled(true);
          }}
        />
      </Card>
      <ConfirmDialog
        open={confirmOff}
        variant="danger"
        title={t.settings.contentGuardDisableTitle}
        message={t.settings.contentGuardDisableMessage}
        confirmText={t.common.confirm}
        cancelText={t.common.cancel}
        onConfirm={() => {
          setConfirmOff(false);
          useSettingsStore.getState().setContentGuardEnabled(false);
        }}
        onCancel={() => setConfirmOff(false)}
      />
    </>
  );
}

export function AuthorizedPathsList() {
  const { t } = useI18n();
  useSyncExternalStore(subscribeGrants, () => grantsChanged);
  const paths = listWritableGrantedPaths();
  if (paths.length === 0) {
    return <p className="m-0 text-xs text-(--tarnix-text-tertiary)">{t.sandbox.authorizedPathsEmpty}</p>;
  }
  return (
    <ul data-slot="authorized-paths" className="m-0 flex list-none flex-col gap-1 p-0">
      {paths.map((path) => (
        <li
          key={path}
          data-authorized-path={path}
          className="flex items-center gap-2 rounded-md border border-(--tarnix-border) px-3 py-1.5 text-xs"
        >
          <Folder aria-hidden="true" className="size-3.5 shrink-0 text-(--tarnix-text-tertiary)" />
          <span title={path} className="min-w-0 flex-1 truncate font-mono">
            {path}
          </span>
          <button
            type="button"
            title={t.sandbox.revoke}
            onClick={() => {
              // Saved grants go too: a revoked folder must not come back at the next start.
              usePermissionStore.getState().revokePermission(path);
              bumpGrants();
            }}
            className="shrink-0 rounded px-2 py-0.5 text-red-500 hover:bg-red-500/10"
          >
            {t.sandbox.revoke}
          </button>
        </li>
      ))}
    </ul>
  );
}

function Section({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h3 className="m-0 text-sm font-medium text-(--tarnix-text-primary)">{title}</h3>
      {description !== undefined && <p className="m-0 text-xs text-(--tarnix-text-tertiary)">{description}</p>}
      {children}
    </section>
  );
}

/** The security tab: the sandbox, network isolation, the permission mode, the content guard, the granted folders. */
export function SecurityTab() {
  const { t } = useI18n();
  const sandboxEnabled = useSettingsStore((s) => s.sandboxEnabled);
  return (
    <div data-settings-tab-page="sandbox" className="flex flex-col gap-5">
      <p className="m-0 text-sm text-(--tarnix-text-secondary)">{t.settings.sandboxDescription}</p>
      {isMac() ? (
        <SandboxCards />
      ) : (
        <>
          <div className="flex items-start gap-2 rounded-xl border border-amber-500/40 bg-amber-500/5 px-4 py-3 text-xs text-amber-700">
            <ShieldHalf aria-hidden="true" className="size-4 shrink-0" />
            {t.settings.sandboxMacOSOnly}
          </div>
          <div className="flex items-start gap-2 rounded-xl border border-green-500/40 bg-green-500/5 px-4 py-3 text-xs text-green-700">
            <ShieldCheck aria-hidden="true" className="size-4 shrink-0" />
            {t.settings.sandboxAppLayerProtection}
          </div>
        </>
      )}
      <Section title={t.settings.permissionMode} description={t.settings.permissionModeDesc}>
        <PermissionModePicker />
      </Section>
      <ContentGuardCard />
      {sandboxEnabled && (
        <Section title={t.sandbox.authorizedPaths}>
          <AuthorizedPathsList />
        </Section>
      )}
    </div>
  );
}
