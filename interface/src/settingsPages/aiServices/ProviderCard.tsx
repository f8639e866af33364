import { useEffect, useRef, useState } from "react";
import { AlertCircle, Check, Loader2, Pencil, Plus, RefreshCw, Trash2, X } from "lucide-react";
import { cn } from "../../base/utils";
import { Button } from "../../components/ui/Button";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { Switch } from "../../components/ui/Switch";
import { formatMessage, useI18n } from "../../i18n";
import { buildChatEndpointUrl } from "../../llm/common";
import { MODEL_LISTING_UNSUPPORTED, fetchProviderModels, isLocalOllama, testProviderConnection } from "../../llm/providerChecks";
import { secretKeyNames, useSettingsStore } from "../../settings/settingsStore";
import type { ModelProvider, ProviderModel } from "../../settings/types";
import { FieldLabel, PlainField, SecretField, useInsecureConsent } from "./fields";
import { mergeFetchedModels, modelSummary } from "./serviceRules";
import { ProviderStatusBadge } from "./ProviderStatusBadge";

const BADGE_AFTER_CHECK_MS = 5000;
const CHIPS_SHOWN = 5;

export interface ProviderCardProps {
  provider: ModelProvider;
  isActive: boolean;
}

/** Resets a built-in provider (it leaves the list) or removes a custom one; moves the active model off it. */
export function deleteProvider(provider: ModelProvider, isActive: boolean): void {
  const store = useSettingsStore.getState();
  if (provider.source === "custom") store.removeProvider(provider.id);
  else store.updateProvider(provider.id, { enabled: false, apiKey: "", status: "unchecked", userAdded: false });
  if (!isActive) return;
  const next = useSettingsStore.getState().providers.find((p) => p.enabled && p.id !== provider.id);
  const model = next?.models[0];
  if (next && model) useSettingsStore.getState().selectModel(next.id, model.id);
}

export function ProviderCard({ provider, isActive }: ProviderCardProps) {
  const { t } = useI18n();
  const texts = t.settings;
  const failedKeys = useSettingsStore((s) => s.failedSecretKeys);
  const keyFailed = failedKeys.includes(secretKeyNames.provider(provider.id));
  const [editing, setEditing] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [badgeShown, setBadgeShown] = useState(false);
  const badgeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (badgeTimer.current) clearTimeout(badgeTimer.current);
    };
  }, []);

  const revalidate = async () => {
    const store = useSettingsStore.getState();
    const stored = store.providers.find((p) => p.id === provider.id);
    if (!stored) return;
    if (badgeTimer.current) clearTimeout(badgeTimer.current);
    setBadgeShown(true);
    store.setProviderStatus(stored.id, "checking");
    const result = await testProviderConnection(stored);
    if (result.success) useSettingsStore.getState().setProviderStatus(stored.id, "verified", undefined, result.latencyMs);
    else useSettingsStore.getState().setProviderStatus(stored.id, "failed", result.error);
    if (!mounted.current) return;
    badgeTimer.current = setTimeout(() => setBadgeShown(false), BADGE_AFTER_CHECK_MS);
  };

  const capabilityNames = [
    provider.capabilities?.webSearch ? texts.capabilityWebSearch : null,
    provider.capabilities?.imageGen ? texts.capabilityImageGen : null,
  ].filter((name): name is string => name !== null);

  const checking = provider.status === "checking";

  return (
    <div
      data-provider-card={provider.id}
      className={cn(
        "group rounded-xl border p-4 transition-colors",
        keyFailed ? "border-red-300 bg-red-50/50" : "border-(--tarnix-border) bg-(--tarnix-bg-base)",
        isActive && "ring-2 ring-(--tarnix-clay-50)",
        !provider.enabled && !keyFailed && "opacity-50",
      )}
    >
      {keyFailed && <DecryptAlert text={texts.apiKeyDecryptFailed} />}
      {editing ? (
        <ProviderEditor provider={provider} onDone={() => setEditing(false)} />
      ) : (
        <>
          <div className="flex items-center gap-2">
            <span className="min-w-0 truncate text-sm font-medium text-(--tarnix-text-primary)">{provider.name}</span>
            {(checking || badgeShown) && <ProviderStatusBadge provider={provider} />}
            <span className="flex-1" />
            <div className="flex items-center gap-1 opacity-0 transition-opacity group-hover:opacity-100 focus-within:opacity-100">
              <IconButton label={texts.editProvider} onClick={() => setEditing(true)}>
                <Pencil className="size-3.5" />
              </IconButton>
              <IconButton label={texts.revalidate} disabled={checking} onClick={() => void revalidate()}>
                <RefreshCw className={cn("size-3.5", checking && "animate-spin")} />
              </IconButton>
              <IconButton label={texts.deleteProvider} onClick={() => setConfirmDelete(true)}>
                <Trash2 className="size-3.5" />
              </IconButton>
            </div>
            <Switch size="sm" checked={provider.enabled} onChange={() => useSettingsStore.getState().toggleProvider(provider.id)} />
          </div>
          <div data-model-summary="" className="mt-1 truncate text-[12px] text-(--tarnix-text-tertiary)">
            {modelSummary(provider.models)}
            {capabilityNames.length > 0 && ` · ${capabilityNames.join(", ")}`}
          </div>
        </>
      )}
      <ConfirmDialog
        open={confirmDelete}
        variant="danger"
        title={texts.deleteProvider}
        message={texts.deleteProviderConfirm}
        confirmText={t.common.confirm}
        cancelText={t.common.cancel}
        onCancel={() => setConfirmDelete(false)}
        onConfirm={() => {
          setConfirmDelete(false);
          deleteProvider(provider, isActive);
        }}
      />
    </div>
  );
}

function DecryptAlert({ text }: { text: string }) {
  return (
    <div role="alert" className="mb-2 flex items-start gap-1.5 text-[12px] text-red-600">
      <AlertCircle className="mt-0.5 size-3.5 shrink-0" />
      <span>{text}</span>
    </div>
  );
}

function IconButton({ label, onClick, disabled, children }: { label: string; onClick: () => void; disabled?: boolean; children: React.ReactNode }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
      className="inline-flex size-6 cursor-pointer items-center justify-center rounded-md text-(--tarnix-text-tertiary) hover:bg-(--tarnix-bg-muted) disabled:cursor-not-allowed disabled:opacity-50"
    >
      {children}
    </button>
  );
}

interface FetchLine {
  ok: boolean;
  text: string;
}

/** The edit view: a working copy of name, key, address and models, stored on Save. */
function ProviderEditor({ provider, onDone }: { provider: ModelProvider; onDone: () => void }) {
  const { t, plural } = useI18n();
  const texts = t.settings;
  const [name, setName] = useState(provider.name);
  const [apiKey, setApiKey] = useState(provider.apiKey);
  const [baseUrl, setBaseUrl] = useState(provider.baseUrl);
  const [models, setModels] = useState<ProviderModel[]>(provider.models);
  const [newModel, setNewModel] = useState("");
  const [chipsExpanded, setChipsExpanded] = useState(false);
  const [fetching, setFetching] = useState(false);
  const [fetchLine, setFetchLine] = useState<FetchLine | null>(null);
  const localOllama = isLocalOllama({ id: provider.id, baseUrl });
  const consent = useInsecureConsent(baseUrl, localOllama ? "" : apiKey);
  const canFetch = !localOllama && provider.apiFormat !== "anthropic";

  const fetchModels = async () => {
    setFetching(true);
    setFetchLine(null);
    const result = await fetchProviderModels(baseUrl, apiKey, provider.apiFormat);
    setFetching(false);
    if (result.success && result.models.length > 0) {
      setModels((working) => mergeFetchedModels(result.models, working));
      setFetchLine({ ok: true, text: plural(texts.fetchModelsSuccess, result.models.length) });
    } else if (result.success) {
      setFetchLine({ ok: false, text: texts.fetchModelsFailedManual });
    } else {
      setFetchLine({ ok: false, text: result.error === MODEL_LISTING_UNSUPPORTED ? texts.modelListingUnsupported : (result.error ?? "") });
    }
  };

  const addModel = () => {
    const id = newModel.trim();
    if (id !== "" && !models.some((m) => m.id === id)) setModels([...models, { id, label: id, isCustom: true }]);
    setNewModel("");
  };

  const shownModels = chipsExpanded ? models : models.slice(0, CHIPS_SHOWN);
  const hidden = models.length - shownModels.length;

  return (
    <div data-provider-editor="" className="flex flex-col gap-3">
      <div>
        <FieldLabel>{texts.serviceName}</FieldLabel>
        <PlainField value={name} onChange={setName} label={texts.serviceName} />
      </div>
      {!localOllama && (
        <div>
          <FieldLabel>{texts.apiKey}</FieldLabel>
          <SecretField value={apiKey} onChange={setApiKey} placeholder="sk-..." label={texts.apiKey} />
        </div>
      )}
      <div>
        <FieldLabel>{texts.apiUrl}</FieldLabel>
        {provider.source === "builtin" ? (
          <div data-readonly-url="" className="font-mono text-[12px] break-all text-(--tarnix-text-secondary)">
            {baseUrl}
          </div>
        ) : (
          <PlainField value={baseUrl} onChange={setBaseUrl} placeholder="https://..." mono label={texts.apiUrl} />
        )}
        {!localOllama && baseUrl.trim() !== "" && (
          <div className="mt-1 font-mono text-[11px] break-all text-(--tarnix-text-muted)">
            ↳ POST {buildChatEndpointUrl(baseUrl, provider.apiFormat)}
          </div>
        )}
        {consent.notice}
      </div>
      <div>
        <FieldLabel
          extra={
            canFetch && (
              <Button
                size="xs"
                variant="outline"
                disabled={fetching || baseUrl.trim() === "" || consent.blocked}
                onClick={() => void fetchModels()}
              >
                {fetching ? <Loader2 className="animate-spin" /> : null}
                {fetching ? texts.fetchingModels : texts.fetchModels}
              </Button>
            )
          }
        >
          {texts.models}
        </FieldLabel>
        {fetchLine && (
          <div data-fetch-line={fetchLine.ok ? "ok" : "error"} className={cn("mb-1 flex items-center gap-1 text-[12px]", fetchLine.ok ? "text-green-600" : "text-red-500")}>
            {fetchLine.ok ? <Check className="size-3" /> : <AlertCircle className="size-3" />}
            {fetchLine.text}
          </div>
        )}
        <div className="flex flex-wrap gap-1.5">
          {shownModels.map((model) => (
            <span key={model.id} data-model-chip={model.id} className="inline-flex items-center gap-1 rounded-md bg-(--tarnix-bg-muted) px-2 py-0.5 text-[12px]">
              {model.label || model.id}
              <button
                type="button"
                aria-label={`${texts.removeModel} ${model.id}`}
                className="cursor-pointer text-(--tarnix-text-muted) hover:text-red-500"
                onClick={() => setModels(models.filter((m) => m.id !== model.id))}
              >
                <X className="size-3" />
              </button>
            </span>
          ))}
          {hidden > 0 && (
            <button type="button" className="cursor-pointer text-[12px] text-(--tarnix-clay)" onClick={() => setChipsExpanded(true)}>
              {formatMessage(texts.showAllModels, { n: hidden })}
            </button>
          )}
          {chipsExpanded && models.length > CHIPS_SHOWN && (
            <button type="button" className="cursor-pointer text-[12px] text-(--tarnix-clay)" onClick={() => setChipsExpanded(false)}>
              {texts.collapseModels}
            </button>
          )}
        </div>
        <div className="mt-2 flex items-center gap-2">
          <PlainField value={newModel} onChange={setNewModel} onEnter={addModel} placeholder={texts.addModelPlaceholder} mono label={texts.addModelPlaceholder} />
          <Button size="icon-sm" variant="outline" aria-label={texts.addModel} disabled={newModel.trim() === ""} onClick={addModel}>
            <Plus />
          </Button>
        </div>
      </div>
      <div className="flex justify-end gap-2">
        <Button size="sm" variant="ghost" onClick={onDone}>
          {texts.cancelEdit}
        </Button>
        <Button
          size="sm"
          disabled={consent.blocked}
          onClick={() => {
            useSettingsStore.getState().updateProvider(provider.id, { name, apiKey, baseUrl, models });
            onDone();
          }}
        >
          {texts.saveChanges}
        </Button>
      </div>
    </div>
  );
}
