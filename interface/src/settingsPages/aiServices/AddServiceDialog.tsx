import { useEffect, useRef, useState, type MouseEvent } from "react";
import { createPortal } from "react-dom";
import { AlertCircle, Check, ChevronDown, ExternalLink, Loader2, Plus, Search, X } from "lucide-react";
import { cn } from "../../base/utils";
import { Button } from "../../components/ui/Button";
import { useEscapeKey } from "../../components/ui/useEscapeKey";
import { formatMessage, useI18n } from "../../i18n";
import { buildChatEndpointUrl } from "../../llm/common";
import { OLLAMA_DEFAULT_URL, checkOllamaHealth, formatOllamaModelLabel, listOllamaModels } from "../../llm/ollama";
import { MODEL_LISTING_UNSUPPORTED, fetchProviderModels, testProviderConnection } from "../../llm/providerChecks";
import { openUrl } from "../../platform/opener";
import { PROVIDER_CONFIGS, SERVICE_KEY_PAGES } from "../../settings/providers";
import { useSettingsStore } from "../../settings/settingsStore";
import type { ModelProvider, ProviderModel } from "../../settings/types";
import { FieldLabel, PlainField, SecretField, useInsecureConsent } from "./fields";
import { buildProviderGroups, filterProviderGroups, isOptionAdded, type CatalogueOption, type CatalogueOptionId } from "./serviceRules";

type OllamaStatus = "idle" | "checking" | "offline" | "online";
type FetchStatus = "idle" | "fetching" | "success" | "error";

export interface AddServiceDialogProps {
  open: boolean;
  onClose: () => void;
}

/**
 * The add-service dialog. The page keeps it mounted, so every way out of it
 * (cancel or save) clears the fields: opened again, it starts clean rather
 * than offering the last service's address, models and connection result
 * with an enabled Save.
 */
export function AddServiceDialog({ open, onClose }: AddServiceDialogProps) {
  const { t, plural } = useI18n();
  const texts = t.settings;
  const providers = useSettingsStore((s) => s.providers);
  const groups = buildProviderGroups(texts);
  const options = groups.flatMap((g) => g.options);

  const [selectedId, setSelectedId] = useState<CatalogueOptionId | null>(null);
  const [name, setName] = useState("");
  const [nameTyped, setNameTyped] = useState(false);
  const [apiKey, setApiKey] = useState("");
  const [keyShown, setKeyShown] = useState(false);
  const [baseUrl, setBaseUrl] = useState("");
  const [selected, setSelected] = useState<string[]>([]);
  const [manual, setManual] = useState("");
  const [search, setSearch] = useState("");
  const [listOpen, setListOpen] = useState(false);
  const [ollamaStatus, setOllamaStatus] = useState<OllamaStatus>("idle");
  const [ollamaModels, setOllamaModels] = useState<ProviderModel[]>([]);
  const [fetchStatus, setFetchStatus] = useState<FetchStatus>("idle");
  const [fetched, setFetched] = useState<ProviderModel[]>([]);
  const [fetchError, setFetchError] = useState("");
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<{ success: boolean; message: string } | null>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const providerList = useRef<HTMLDivElement>(null);
  // Answers of a detection or fetch started for an earlier option are dropped.
  const generation = useRef(0);
  // Counts the clearings of the whole form, which a connection test outlives.
  const clearings = useRef(0);

  const option = options.find((o) => o.id === selectedId) ?? null;
  const isOllama = option?.id === "ollama";
  const consent = useInsecureConsent(baseUrl, isOllama ? "" : apiKey);

  useEffect(() => {
    if (!listOpen) return;
    searchField.current?.focus({ preventScroll: true });
    // The whole list in sight, not just the field that took the focus.
    providerList.current?.scrollIntoView?.({ block: "nearest" });
  }, [listOpen]);

  const resetAll = () => {
    generation.current++;
    clearings.current++;
    setSelectedId(null);
    setName("");
    setNameTyped(false);
    setApiKey("");
    setKeyShown(false);
    setBaseUrl("");
    setSelected([]);
    setManual("");
    setSearch("");
    setListOpen(false);
    setOllamaStatus("idle");
    setOllamaModels([]);
    setFetchStatus("idle");
    setFetched([]);
    setFetchError("");
    setTesting(false);
    setTestResult(null);
  };

  const cancel = () => {
    resetAll();
    onClose();
  };
  useEscapeKey(open, cancel);

  if (!open) return null;

  const choose = (next: CatalogueOption) => {
    generation.current++;
    setSelectedId(next.id);
    setListOpen(false);
    setSearch("");
    if (!nameTyped) setName(next.label);
    setBaseUrl(next.source === "custom" ? "" : PROVIDER_CONFIGS[next.provider as keyof typeof PROVIDER_CONFIGS].baseUrl);
    setSelected([]);
    setOllamaStatus("idle");
    setOllamaModels([]);
    setFetchStatus("idle");
    setFetched([]);
    setFetchError("");
    setApiKey("");
    setKeyShown(false);
    setManual("");
  };

  const detectOllama = async () => {
    const run = ++generation.current;
    const address = baseUrl.trim() || OLLAMA_DEFAULT_URL;
    setOllamaStatus("checking");
    setOllamaModels([]);
    const healthy = await checkOllamaHealth(address);
    if (run !== generation.current) return;
    if (!healthy) {
      setOllamaStatus("offline");
      return;
    }
    setOllamaStatus("online");
    try {
      const models = await listOllamaModels(address);
      if (run !== generation.current) return;
      const entries = models.map((m) => ({ id: m.name, label: formatOllamaModelLabel(m), isCustom: false }));
      setOllamaModels(entries);
      setSelected(entries.map((m) => m.id));
    } catch {
      // the area then shows that no models were found
    }
  };

  const fetchModels = async () => {
    if (!option || baseUrl.trim() === "") return;
    const run = ++generation.current;
    setFetchStatus("fetching");
    setFetched([]);
    setFetchError("");
    const result = await fetchProviderModels(baseUrl, apiKey, option.format);
    if (run !== generation.current) return;
    if (result.success && result.models.length > 0) {
      setFetched(result.models);
      setSelected(result.models.map((m) => m.id));
      setFetchStatus("success");
    } else {
      setFetchStatus("error");
      setFetchError(
        result.success
          ? texts.fetchModelsNone
          : result.error === MODEL_LISTING_UNSUPPORTED
            ? texts.modelListingUnsupported
            : (result.error ?? ""),
      );
    }
  };

  const validate = async () => {
    if (!option || baseUrl.trim() === "" || apiKey.trim() === "") return;
    setTesting(true);
    const model = selected[0];
    const provisional: ModelProvider = {
      id: "_test",
      source: "custom",
      name: "",
      enabled: true,
      apiFormat: option.format ?? "openai-compatible",
      baseUrl,
      apiKey,
      models: model ? [{ id: model, label: model }] : [],
      status: "unchecked",
      sortOrder: 0,
    };
    const run = clearings.current;
    const result = await testProviderConnection(provisional);
    // A test still running when the form was cleared answers for a service that is gone.
    if (run !== clearings.current) return;
    setTesting(false);
    setTestResult({
      success: result.success,
      message: result.success ? formatMessage(texts.validationSuccess, { latency: result.latencyMs }) : (result.error ?? ""),
    });
  };

  const toggleSelected = (id: string) =>
    setSelected((ids) => (ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id]));

  const addManual = () => {
    const id = manual.trim();
    if (id === "") return;
    setSelected((ids) => (ids.includes(id) ? ids : [...ids, id]));
    setManual("");
  };

  const canSave = option !== null && name.trim() !== "" && selected.length > 0 && !consent.blocked;

  const save = () => {
    if (!option || !canSave) return;
    const store = useSettingsStore.getState();
    const ollamaLabels = new Map(ollamaModels.map((m) => [m.id, m.label]));
    const models = selected.map((id) => ({ id, label: ollamaLabels.get(id) ?? id }));
    const builtin = option.source === "builtin" ? PROVIDER_CONFIGS[option.provider as keyof typeof PROVIDER_CONFIGS] : null;
    const address = baseUrl.trim() || (builtin?.baseUrl ?? "");
    const capabilities = builtin?.capabilities;
    const othersEnabled = (id: string | null) => store.providers.some((p) => p.enabled && p.id !== id);
    let providerId: string;
    let anotherWasEnabled: boolean;
    if (builtin && store.providers.some((p) => p.id === option.provider)) {
      providerId = option.provider;
      anotherWasEnabled = othersEnabled(providerId);
      store.updateProvider(providerId, {
        name: name.trim(),
        enabled: true,
        // A blank key field leaves a key stored earlier alone.
        ...(apiKey.trim() !== "" ? { apiKey } : {}),
        baseUrl: address,
        models,
        capabilities,
        userAdded: true,
      });
    } else {
      anotherWasEnabled = othersEnabled(null);
      providerId = store.addProvider({
        source: builtin ? "builtin" : "custom",
        name: name.trim(),
        enabled: true,
        apiFormat: option.format,
        baseUrl: address,
        apiKey,
        models,
        ...(capabilities ? { capabilities } : {}),
        userAdded: true,
      });
    }
    const first = models[0];
    if (!anotherWasEnabled && first) useSettingsStore.getState().selectModel(providerId, first.id);
    // The key now lives in the store (and the secret store); the form lets go of it and the rest.
    resetAll();
    onClose();
  };

  const onLayerMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) cancel();
  };

  const visibleGroups = filterProviderGroups(groups, search);
  const hint = option && option.source === "builtin" ? keyHintOf(option.provider, texts) : null;
  const fetchedIds = new Set(fetched.map((m) => m.id));

  return createPortal(
    <div data-add-service-dialog="" className="fixed inset-0 z-[9000] flex items-center justify-center bg-black/40" onMouseDown={onLayerMouseDown}>
      <div role="dialog" aria-modal="true" aria-label={texts.addService} className="flex max-h-[90vh] w-[520px] flex-col rounded-2xl bg-white shadow-xl">
        <div className="flex items-center justify-between border-b border-(--tarnix-border) px-6 py-4">
          <h2 className="m-0 text-base font-semibold text-(--tarnix-text-primary)">{texts.addService}</h2>
          <button type="button" aria-label={t.common.close} className="cursor-pointer text-(--tarnix-text-muted) hover:text-(--tarnix-text-primary)" onClick={cancel}>
            <X className="size-4" />
          </button>
        </div>

        <div className="flex min-h-0 flex-col gap-4 overflow-y-auto px-6 py-4">
          <div>
            <FieldLabel>{texts.serviceName}</FieldLabel>
            <PlainField
              value={name}
              label={texts.serviceName}
              placeholder={texts.serviceNameAuto}
              onChange={(value) => {
                setName(value);
                setNameTyped(true);
              }}
            />
          </div>

          <div>
            <FieldLabel>{texts.selectProviderType}</FieldLabel>
            <button
              type="button"
              data-provider-select=""
              aria-expanded={listOpen}
              className="flex w-full cursor-pointer items-center justify-between rounded-lg border border-(--tarnix-border) px-3 py-1.5 text-left text-[13px]"
              onClick={() => setListOpen(!listOpen)}
            >
              <span className={option ? "text-(--tarnix-text-primary)" : "text-(--placeholder-foreground)"}>
                {option ? option.label : texts.selectProviderType}
              </span>
              <ChevronDown className={cn("size-4 transition-transform", listOpen && "rotate-180")} />
            </button>
            {listOpen && (
              // In the flow of the scrolling body, not floating over it: the body's edge
              // would clip a floating list down to its search field.
              <div
                ref={providerList}
                data-provider-list=""
                className="mt-1 max-h-72 w-full overflow-y-auto rounded-lg border border-(--tarnix-border) bg-white p-1 shadow-lg"
              >
                <div className="flex items-center gap-1.5 border-b border-(--tarnix-border) px-2 pb-1.5">
                  <Search className="size-3.5 text-(--tarnix-text-muted)" />
                  <input
                    ref={searchField}
                    value={search}
                    aria-label={texts.searchProvider}
                    placeholder={texts.searchProvider}
                    onChange={(event) => setSearch(event.target.value)}
                    className="w-full bg-transparent text-[13px] outline-none"
                  />
                </div>
                {visibleGroups.map((group) => (
                  <div key={group.key} data-provider-group={group.key}>
                    <div className="px-2 pt-2 pb-1 text-[11px] text-(--tarnix-text-muted)">{group.label}</div>
                    {group.options.map((entry) => {
                      const added = isOptionAdded(entry, providers);
                      return (
                        <button
                          key={entry.id}
                          type="button"
                          role="option"
                          aria-selected={entry.id === selectedId}
                          data-option={entry.id}
                          disabled={added}
                          onClick={() => choose(entry)}
                          className={cn(
                            "flex w-full cursor-pointer items-center justify-between rounded-md px-2 py-1.5 text-left text-[13px] hover:bg-(--tarnix-bg-muted) disabled:cursor-not-allowed disabled:opacity-50",
                            entry.id === selectedId && "bg-(--tarnix-bg-muted) font-medium",
                          )}
                        >
                          <span>{entry.label}</span>
                          {added && <span className="text-[11px] text-(--tarnix-text-muted)">{texts.alreadyAdded}</span>}
                        </button>
                      );
                    })}
                  </div>
                ))}
              </div>
            )}
          </div>

          {hint && (
            <div className="text-[12px] text-(--tarnix-text-tertiary)">
              {hint.text}{" "}
              <button type="button" className="inline-flex cursor-pointer items-center gap-0.5 text-(--tarnix-clay) hover:underline" onClick={() => void openUrl(hint.url).catch(() => {})}>
                {hint.link}
                <ExternalLink className="size-3" />
              </button>
            </div>
          )}

          {option && !isOllama && (
            <div>
              <FieldLabel
                extra={
                  <span className="text-[11px] font-normal text-(--tarnix-text-muted)">
                    {option.source === "custom" ? texts.apiKeyOptional : texts.apiKeyRequired}
                  </span>
                }
              >
                {texts.apiKey}
              </FieldLabel>
              <SecretField value={apiKey} onChange={setApiKey} placeholder="sk-..." label={texts.apiKey} shown={keyShown} onShownChange={setKeyShown} />
              <div className="mt-2 flex items-center gap-2">
                <Button
                  size="xs"
                  variant="outline"
                  disabled={testing || apiKey.trim() === "" || baseUrl.trim() === "" || consent.blocked}
                  onClick={() => void validate()}
                >
                  {testing ? <Loader2 className="animate-spin" /> : null}
                  {testing ? texts.validating : texts.validateConnection}
                </Button>
              </div>
            </div>
          )}
          {option && testResult && (
            <div data-validation={testResult.success ? "ok" : "error"} className={cn("text-[12px] break-words", testResult.success ? "text-green-600" : "text-red-500")}>
              {testResult.message}
            </div>
          )}

          {option && (
            <div>
              <FieldLabel>{isOllama ? texts.ollamaUrlLabel : texts.apiUrl}</FieldLabel>
              <PlainField
                value={baseUrl}
                onChange={setBaseUrl}
                onCommit={isOllama ? () => void detectOllama() : undefined}
                placeholder={isOllama ? OLLAMA_DEFAULT_URL : "https://..."}
                mono
                label={isOllama ? texts.ollamaUrlLabel : texts.apiUrl}
              />
              <div className="mt-1 text-[11px] text-(--tarnix-text-muted)">{isOllama ? texts.ollamaUrlHint : texts.apiUrlNoChange}</div>
              {!isOllama && baseUrl.trim() !== "" && (
                <div data-endpoint-preview="" className="mt-1 font-mono text-[11px] break-all text-(--tarnix-text-muted)">
                  ↳ {texts.apiUrlPreview}: POST {buildChatEndpointUrl(baseUrl, option.format)}
                </div>
              )}
              {isOllama && (ollamaStatus === "online" || ollamaStatus === "offline") && (
                <div data-ollama-status={ollamaStatus} className={cn("mt-1 flex items-center gap-1 text-[12px]", ollamaStatus === "online" ? "text-green-600" : "text-red-500")}>
                  {ollamaStatus === "online" ? <Check className="size-3" /> : <AlertCircle className="size-3" />}
                  {ollamaStatus === "online" ? texts.ollamaOnline : texts.ollamaOffline}
                </div>
              )}
              {consent.notice}
            </div>
          )}

          {option && (
            <div>
              <FieldLabel
                extra={
                  isOllama ? (
                    <Button size="xs" variant="outline" disabled={ollamaStatus === "checking"} onClick={() => void detectOllama()}>
                      {ollamaStatus === "checking" ? <Loader2 className="animate-spin" /> : null}
                      {ollamaStatus === "checking" ? texts.fetchingModels : texts.fetchModels}
                    </Button>
                  ) : option.format !== "anthropic" ? (
                    <Button
                      size="xs"
                      variant="outline"
                      disabled={fetchStatus === "fetching" || baseUrl.trim() === "" || consent.blocked}
                      onClick={() => void fetchModels()}
                    >
                      {fetchStatus === "fetching" ? <Loader2 className="animate-spin" /> : null}
                      {fetchStatus === "fetching" ? texts.fetchingModels : texts.fetchModels}
                    </Button>
                  ) : null
                }
              >
                {texts.models}
              </FieldLabel>
              {fetchStatus === "success" && (
                <div data-fetch-outcome="ok" className="mb-1 text-[12px] text-green-600">
                  {plural(texts.fetchModelsSuccess, fetched.length)}
                </div>
              )}
              {fetchStatus === "error" && (
                <div data-fetch-outcome="error" className="mb-1 text-[12px] break-words text-red-500">
                  {fetchError}
                </div>
              )}

              {!isOllama && fetched.length > 0 && (
                <div data-model-list="" className="flex max-h-48 flex-col overflow-y-auto rounded-lg border border-(--tarnix-border)">
                  {[...fetched, ...selected.filter((id) => !fetchedIds.has(id)).map((id) => ({ id, label: id }))].map((model) => (
                    <ModelCheck key={model.id} id={model.id} label={model.label} checked={selected.includes(model.id)} onToggle={() => toggleSelected(model.id)} />
                  ))}
                </div>
              )}
              {!isOllama && fetched.length === 0 && selected.length > 0 && (
                <div className="flex flex-wrap gap-1.5">
                  {selected.map((id) => (
                    <span key={id} data-model-chip={id} className="inline-flex items-center gap-1 rounded-md bg-(--tarnix-bg-muted) px-2 py-0.5 text-[12px]">
                      {id}
                      <button type="button" aria-label={`${texts.removeModel} ${id}`} className="cursor-pointer text-(--tarnix-text-muted) hover:text-red-500" onClick={() => toggleSelected(id)}>
                        <X className="size-3" />
                      </button>
                    </span>
                  ))}
                </div>
              )}
              {isOllama && ollamaStatus === "online" && ollamaModels.length > 0 && (
                <div data-model-list="" className="flex max-h-48 flex-col overflow-y-auto rounded-lg border border-(--tarnix-border)">
                  {ollamaModels.map((model) => (
                    <ModelCheck key={model.id} id={model.id} label={model.label} checked={selected.includes(model.id)} onToggle={() => toggleSelected(model.id)} />
                  ))}
                </div>
              )}
              {isOllama && ollamaStatus === "online" && ollamaModels.length === 0 && (
                <div className="text-[12px] text-(--tarnix-text-tertiary)">
                  <div>{texts.ollamaNoModels}</div>
                  <div className="text-(--tarnix-text-muted)">{texts.ollamaNoModelsHint}</div>
                </div>
              )}

              {!isOllama && (
                <div className="mt-2 flex items-center gap-2">
                  <PlainField value={manual} onChange={setManual} onEnter={addManual} placeholder={texts.addModelPlaceholder} mono label={texts.addModelPlaceholder} />
                  <Button size="icon-sm" variant="outline" aria-label={texts.addModel} disabled={manual.trim() === ""} onClick={addManual}>
                    <Plus />
                  </Button>
                </div>
              )}
            </div>
          )}
        </div>

        <div className="flex justify-end gap-2 border-t border-(--tarnix-border) px-6 py-3">
          <Button size="sm" variant="ghost" onClick={cancel}>
            {t.common.cancel}
          </Button>
          <Button size="sm" disabled={!canSave} onClick={save}>
            {texts.save}
          </Button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

function ModelCheck({ id, label, checked, onToggle }: { id: string; label: string; checked: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={checked}
      data-model-option={id}
      onClick={onToggle}
      className="flex w-full cursor-pointer items-center gap-2 px-3 py-1.5 text-left text-[12px] hover:bg-(--tarnix-bg-muted)"
    >
      <span className={cn("inline-flex size-3.5 items-center justify-center rounded border", checked ? "border-(--tarnix-clay) bg-(--tarnix-clay) text-white" : "border-(--tarnix-border)")}>
        {checked && <Check className="size-2.5" />}
      </span>
      <span className="font-mono">{label}</span>
    </button>
  );
}

type HintProvider = keyof typeof SERVICE_KEY_PAGES;

function keyHintOf(provider: string, texts: ReturnType<typeof useI18n>["t"]["settings"]) {
  if (!(provider in SERVICE_KEY_PAGES)) return null;
  const id = provider as HintProvider;
  return { text: texts.keyHints[id], link: texts.keyLinks[id], url: SERVICE_KEY_PAGES[id] };
}
