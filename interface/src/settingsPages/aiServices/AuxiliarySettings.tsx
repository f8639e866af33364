// The auxiliary web-search and image-generation forms. Text fields keep a
// draft while typed in and store it when the field is done with (it loses
// focus, Enter, or the page goes away): a key reaches the secret store once
// per edit, not once per keystroke. Choices are stored at once.

import { useEffect, useRef, useState } from "react";
import { ExternalLink } from "lucide-react";
import { buildSettings } from "../../base/buildSettings";
import { useI18n } from "../../i18n";
import { Select } from "../../components/ui/Select";
import { openUrl } from "../../platform/opener";
import { useSettingsStore } from "../../settings/settingsStore";
import type { ImageGenSettings as ImageGenValues, WebSearchProviderId, WebSearchSettings as WebSearchValues } from "../../settings/types";
import { FieldLabel, PlainField, SecretField } from "./fields";

export const WEB_SEARCH_PROVIDERS: { id: WebSearchProviderId; labelKey: "webSearchProviderBaidu" | "webSearchProviderTavily" | "webSearchProviderBrave" | "webSearchProviderSearXNG" | "webSearchProviderBing" }[] = [
  { id: "baidu", labelKey: "webSearchProviderBaidu" },
  { id: "tavily", labelKey: "webSearchProviderTavily" },
  { id: "brave", labelKey: "webSearchProviderBrave" },
  { id: "searxng", labelKey: "webSearchProviderSearXNG" },
  { id: "bing", labelKey: "webSearchProviderBing" },
];

export const IMAGE_GEN_MODELS = [
  { id: "dall-e-3", label: "DALL-E 3" },
  { id: "dall-e-2", label: "DALL-E 2" },
  { id: "__custom__", label: null },
] as const;

const CUSTOM = "__custom__";
const DEFAULT_WEB_SEARCH: WebSearchValues = { provider: "baidu", apiKey: "", baseUrl: "" };
const DEFAULT_IMAGE_GEN: ImageGenValues = { apiKey: "", baseUrl: "", model: "dall-e-3" };

/**
 * A text held as a draft while the field is edited. `commit` stores it when
 * it differs from the stored text; the page leaving commits too. A change of
 * the stored text from elsewhere (keys cleared) replaces a draft not being
 * edited.
 */
function useDraft(stored: string, store: (value: string) => void) {
  const [draft, setDraft] = useState(stored);
  const latest = useRef({ draft: stored, stored, store, dirty: false });
  latest.current.stored = stored;
  latest.current.store = store;

  useEffect(() => {
    if (!latest.current.dirty) {
      latest.current.draft = stored;
      setDraft(stored);
    }
  }, [stored]);

  const commit = () => {
    const { draft: value, stored: current, store: write } = latest.current;
    latest.current.dirty = false;
    if (value !== current) write(value);
  };

  useEffect(() => () => commit(), []); // eslint-disable-line react-hooks/exhaustive-deps

  const change = (value: string) => {
    latest.current.draft = value;
    latest.current.dirty = true;
    setDraft(value);
  };
  return { draft, change, commit };
}

function Help({ children }: { children: string }) {
  return <div className="mt-1 text-[11px] text-(--tarnix-text-muted)">{children}</div>;
}

export function WebSearchSettings() {
  const { t } = useI18n();
  const texts = t.settings;
  const stored = useSettingsStore((s) => s.auxiliaryServices.webSearch);
  const current = stored ?? DEFAULT_WEB_SEARCH;
  const save = (patch: Partial<WebSearchValues>) => {
    const latest = useSettingsStore.getState().auxiliaryServices.webSearch ?? DEFAULT_WEB_SEARCH;
    useSettingsStore.getState().setAuxiliaryWebSearch({ ...latest, ...patch });
  };
  const key = useDraft(current.apiKey, (apiKey) => save({ apiKey }));
  const address = useDraft(current.baseUrl, (baseUrl) => save({ baseUrl }));
  const searxng = current.provider === "searxng";

  return (
    <div data-web-search-settings="" className="flex flex-col gap-3 rounded-lg bg-(--tarnix-bg-muted) p-3">
      <div>
        <FieldLabel>{texts.webSearchProvider}</FieldLabel>
        <Select
          label={texts.webSearchProvider}
          value={current.provider}
          options={WEB_SEARCH_PROVIDERS.map((p) => ({ id: p.id, label: texts[p.labelKey] }))}
          onChange={(provider) => save({ provider })}
        />
        <button
          type="button"
          className="mt-1 inline-flex cursor-pointer items-center gap-1 text-[12px] text-(--tarnix-clay) hover:underline"
          onClick={() => void openUrl(buildSettings().webSearchSignupPages[current.provider]).catch(() => {})}
        >
          <ExternalLink className="size-3" />
          {searxng ? texts.searxngDocs : texts.getApiKey}
        </button>
      </div>
      {searxng ? (
        <div>
          <FieldLabel>{texts.webSearchBaseUrl}</FieldLabel>
          <PlainField value={address.draft} onChange={address.change} onCommit={address.commit} placeholder={texts.webSearchBaseUrlPlaceholder} mono label={texts.webSearchBaseUrl} />
          <Help>{texts.webSearchBaseUrlDesc}</Help>
        </div>
      ) : (
        <div>
          <FieldLabel>{texts.webSearchApiKey}</FieldLabel>
          <SecretField value={key.draft} onChange={key.change} onCommit={key.commit} placeholder={texts.webSearchApiKeyPlaceholder} label={texts.webSearchApiKey} />
          <Help>{texts.webSearchApiKeyDesc}</Help>
        </div>
      )}
    </div>
  );
}

export function ImageGenSettings() {
  const { t } = useI18n();
  const texts = t.settings;
  const stored = useSettingsStore((s) => s.auxiliaryServices.imageGen);
  const current = stored ?? DEFAULT_IMAGE_GEN;
  const save = (patch: Partial<ImageGenValues>) => {
    const latest = useSettingsStore.getState().auxiliaryServices.imageGen ?? DEFAULT_IMAGE_GEN;
    useSettingsStore.getState().setAuxiliaryImageGen({ ...latest, ...patch });
  };
  const listed = IMAGE_GEN_MODELS.some((m) => m.id !== CUSTOM && m.id === current.model);
  const [customName, setCustomName] = useState(listed || current.model === CUSTOM ? "" : current.model);
  const [customShown, setCustomShown] = useState(!listed);
  const key = useDraft(current.apiKey, (apiKey) => save({ apiKey }));
  const address = useDraft(current.baseUrl, (baseUrl) => save({ baseUrl }));
  const commitCustom = () => {
    const name = customName.trim();
    if (name !== "" && name !== current.model) save({ model: name });
  };

  return (
    <div data-image-gen-settings="" className="flex flex-col gap-3 rounded-lg bg-(--tarnix-bg-muted) p-3">
      <div>
        <FieldLabel>{texts.imageGenApiKey}</FieldLabel>
        <SecretField value={key.draft} onChange={key.change} onCommit={key.commit} placeholder={texts.imageGenApiKeyPlaceholder} label={texts.imageGenApiKey} />
        <Help>{texts.imageGenApiKeyDesc}</Help>
      </div>
      <div>
        <FieldLabel>{texts.imageGenBaseUrl}</FieldLabel>
        <PlainField value={address.draft} onChange={address.change} onCommit={address.commit} placeholder={texts.imageGenBaseUrlPlaceholder} mono label={texts.imageGenBaseUrl} />
        <Help>{texts.imageGenBaseUrlDesc}</Help>
      </div>
      <div>
        <FieldLabel>{texts.imageGenModel}</FieldLabel>
        <Select
          label={texts.imageGenModel}
          value={customShown || !listed ? CUSTOM : current.model}
          options={IMAGE_GEN_MODELS.map((m) => ({ id: m.id as string, label: m.label ?? texts.imageGenModelCustom }))}
          onChange={(model) => {
            if (model === CUSTOM) {
              setCustomShown(true);
              save({ model: customName.trim() || CUSTOM });
            } else {
              setCustomShown(false);
              save({ model });
            }
          }}
        />
      </div>
      {(customShown || !listed) && (
        <div>
          <FieldLabel>{texts.imageGenCustomModel}</FieldLabel>
          <PlainField value={customName} onChange={setCustomName} onCommit={commitCustom} placeholder="gpt-image-1" mono label={texts.imageGenCustomModel} />
        </div>
      )}
    </div>
  );
}
