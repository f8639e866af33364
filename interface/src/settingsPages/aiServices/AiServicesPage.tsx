import { useEffect, useState, type ReactNode } from "react";
import { Check, ChevronDown, Circle, Plus, Trash2 } from "lucide-react";
import { cn } from "../../base/utils";
import { Button } from "../../components/ui/Button";
import { ConfirmDialog } from "../../components/ui/ConfirmDialog";
import { formatMessage, useI18n } from "../../i18n";
import { useSettingsStore } from "../../settings/settingsStore";
import type { ModelProvider } from "../../settings/types";
import { AddServiceDialog } from "./AddServiceDialog";
import { ImageGenSettings, WebSearchSettings } from "./AuxiliarySettings";
import { ProviderCard } from "./ProviderCard";
import { anyStoredKey, listedProviders } from "./serviceRules";

/** The model services: their cards, the add-service dialog, the auxiliary services and the clear-keys button. */
export function AiServicesPage() {
  const { t } = useI18n();
  const texts = t.settings;
  const providers = useSettingsStore((s) => s.providers);
  const activeProviderId = useSettingsStore((s) => s.activeModel.providerId);
  const auxiliary = useSettingsStore((s) => s.auxiliaryServices);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [confirmClear, setConfirmClear] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [imageOpen, setImageOpen] = useState(false);

  const listed = listedProviders(providers);
  const enabled = providers.filter((p) => p.enabled);
  const searchVia = enabled.find((p) => p.capabilities?.webSearch);
  const imageVia = enabled.find((p) => p.capabilities?.imageGen);
  // A form closes for good once some provider offers its service built in.
  useEffect(() => {
    if (searchVia) setSearchOpen(false);
  }, [searchVia]);
  useEffect(() => {
    if (imageVia) setImageOpen(false);
  }, [imageVia]);

  return (
    <div data-ai-services-page="" className="flex flex-col gap-6">
      <div className="flex items-center gap-3">
        <h1 className="m-0 text-lg font-semibold text-(--tarnix-text-primary)">{texts.aiServices}</h1>
        {enabled.length > 0 && (
          <span data-enabled-count="" className="text-[12px] text-(--tarnix-text-tertiary)">
            {formatMessage(texts.enabledCount, { count: enabled.length })}
          </span>
        )}
        <span className="flex-1" />
        <Button size="sm" onClick={() => setDialogOpen(true)}>
          <Plus />
          {texts.addService}
        </Button>
      </div>

      {listed.length === 0 ? (
        <div className="flex flex-col items-center gap-2 rounded-xl border border-dashed border-(--tarnix-border) py-10 text-center">
          <div className="text-sm text-(--tarnix-text-primary)">{texts.noProviders}</div>
          <div className="text-[12px] text-(--tarnix-text-tertiary)">{texts.noProvidersHint}</div>
          <Button size="sm" variant="outline" onClick={() => setDialogOpen(true)}>
            <Plus />
            {texts.addService}
          </Button>
        </div>
      ) : (
        <div className="flex flex-col gap-3">
          {listed.map((provider) => (
            <ProviderCard key={provider.id} provider={provider} isActive={provider.id === activeProviderId} />
          ))}
        </div>
      )}

      <section className="flex flex-col gap-3">
        <h2 className="m-0 text-sm font-medium text-(--tarnix-text-secondary)">{texts.auxiliary}</h2>
        <AuxiliaryRow
          id="web-search"
          title={texts.auxiliarySearch}
          via={searchVia}
          open={searchOpen}
          onToggle={() => setSearchOpen(!searchOpen)}
          form={<WebSearchSettings />}
        />
        <AuxiliaryRow
          id="image-gen"
          title={texts.auxiliaryImageGen}
          via={imageVia}
          open={imageOpen}
          onToggle={() => setImageOpen(!imageOpen)}
          form={<ImageGenSettings />}
        />
      </section>

      {anyStoredKey(providers, auxiliary) && (
        <div>
          <Button size="xs" variant="ghost" className="text-red-500" onClick={() => setConfirmClear(true)}>
            <Trash2 />
            {texts.clearAllKeys}
          </Button>
        </div>
      )}

      <ConfirmDialog
        open={confirmClear}
        variant="danger"
        title={texts.clearAllKeys}
        message={texts.clearAllKeysConfirm}
        confirmText={t.common.confirm}
        cancelText={t.common.cancel}
        onCancel={() => setConfirmClear(false)}
        onConfirm={() => {
          setConfirmClear(false);
          void useSettingsStore.getState().clearAllStoredKeys();
        }}
      />
      <AddServiceDialog open={dialogOpen} onClose={() => setDialogOpen(false)} />
    </div>
  );
}

function AuxiliaryRow({
  id,
  title,
  via,
  open,
  onToggle,
  form,
}: {
  id: string;
  title: string;
  via: ModelProvider | undefined;
  open: boolean;
  onToggle: () => void;
  form: ReactNode;
}) {
  const { t } = useI18n();
  const texts = t.settings;
  return (
    <div data-auxiliary={id} className="rounded-xl border border-(--tarnix-border) p-3">
      <div className="flex items-center gap-2 text-[13px]">
        {via ? <Check className="size-4 text-green-600" /> : <Circle className="size-4 text-(--tarnix-text-muted)" />}
        <span className="text-(--tarnix-text-primary)">{title}</span>
        <span className="flex-1" />
        {via ? (
          <span className="text-[12px] text-(--tarnix-text-tertiary)">{formatMessage(texts.builtinVia, { name: via.name })}</span>
        ) : (
          <button
            type="button"
            aria-expanded={open}
            className="inline-flex cursor-pointer items-center gap-1 rounded-md bg-amber-50 px-2 py-0.5 text-[11px] text-amber-700"
            onClick={onToggle}
          >
            {texts.builtinNotSupported}
            <ChevronDown className={cn("size-3 transition-transform", open && "rotate-180")} />
          </button>
        )}
      </div>
      {!via && open && <div className="mt-3">{form}</div>}
    </div>
  );
}
