import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { Clock, Search, Settings, Star } from "lucide-react";
import { useI18n } from "../../i18n";
import { useSettingsStore, type ModelProvider, type ModelRef, type ProviderModel } from "../../settings/settingsStore";
import { providerDisplayName } from "../../settings/providers";
import { cn } from "../../base/utils";
import { usePopoverPlacement } from "../../components/ui/usePopoverPlacement";
import { ModelRow } from "./ModelRow";

export interface ModelPickerProps {
  open: boolean;
  onClose: () => void;
  /** The model button's wrapper: a mouse-down inside it does not close the picker. */
  anchorRef: RefObject<HTMLElement | null>;
}

interface Resolved {
  provider: ModelProvider;
  model: ProviderModel;
}

function passes(filter: string, { provider, model }: Resolved): boolean {
  if (filter === "") return true;
  return [model.label, model.id, provider.name, providerDisplayName(provider)].some((text) => (text ?? "").toLowerCase().includes(filter));
}

function resolve(refs: readonly ModelRef[], usable: readonly ModelProvider[], filter: string): Resolved[] {
  const found: Resolved[] = [];
  for (const ref of refs) {
    const provider = usable.find((p) => p.id === ref.providerId);
    const model = provider?.models.find((m) => m.id === ref.modelId);
    if (provider && model && passes(filter, { provider, model })) found.push({ provider, model });
  }
  return found;
}

const sameRef = (a: ModelRef, provider: ModelProvider, model: ProviderModel) => a.providerId === provider.id && a.modelId === model.id;

/** The tallest the picker grows (px) when there is room for it. */
const PICKER_HEIGHT = 384;

/**
 * The searchable list of favourite, recent and all models of the enabled
 * providers, above the model button, or below it when there is more room
 * there, never taller than the room; a click makes a model the active one.
 */
export function ModelPicker({ open, onClose, anchorRef }: ModelPickerProps) {
  const { t, locale } = useI18n();
  const providers = useSettingsStore((s) => s.providers);
  const activeModel = useSettingsStore((s) => s.activeModel);
  const recentModels = useSettingsStore((s) => s.recentModels);
  const favoriteModels = useSettingsStore((s) => s.favoriteModels);
  const [search, setSearch] = useState("");
  const panelRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const latestClose = useRef(onClose);
  latestClose.current = onClose;
  const placement = usePopoverPlacement(anchorRef, open, PICKER_HEIGHT);

  useEffect(() => {
    if (!open) return;
    setSearch("");
    const frame = requestAnimationFrame(() => searchRef.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      event.stopImmediatePropagation();
      latestClose.current();
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onMouseDown = (event: MouseEvent) => {
      const target = event.target as Node | null;
      if (target && (panelRef.current?.contains(target) || anchorRef.current?.contains(target))) return;
      latestClose.current();
    };
    // Attached one tick later, so the press that opened the picker does not close it.
    const timer = setTimeout(() => document.addEventListener("mousedown", onMouseDown), 0);
    return () => {
      clearTimeout(timer);
      document.removeEventListener("mousedown", onMouseDown);
    };
  }, [open, anchorRef]);

  if (!open || !placement) return null;

  const usable = providers.filter((p) => p.enabled && p.models.length > 0);
  const filter = search.trim().toLowerCase();
  const favorites = resolve(favoriteModels, usable, filter);
  const recent = resolve(recentModels, usable, filter);
  const groups = usable
    .map((provider) => ({ provider, models: provider.models.filter((model) => passes(filter, { provider, model })) }))
    .filter((g) => g.models.length > 0);
  const isFavorite = (provider: ModelProvider, model: ProviderModel) => favoriteModels.some((f) => sameRef(f, provider, model));
  const isActive = (provider: ModelProvider, model: ProviderModel) => sameRef(activeModel, provider, model);

  const settings = useSettingsStore.getState;
  const select = (provider: ModelProvider, model: ProviderModel) => {
    settings().selectModel(provider.id, model.id);
    onClose();
  };
  const toggleFavorite = (provider: ModelProvider, model: ProviderModel) => settings().toggleFavorite(provider.id, model.id);
  const row = ({ provider, model }: Resolved, options: { dim?: boolean; favorite?: boolean; active?: boolean }) => (
    <ModelRow
      key={`${provider.id}/${model.id}`}
      model={model}
      provider={provider}
      isActive={options.active ?? isActive(provider, model)}
      isFavorite={options.favorite ?? isFavorite(provider, model)}
      dim={options.dim ?? false}
      onSelect={() => select(provider, model)}
      onToggleFavorite={() => toggleFavorite(provider, model)}
    />
  );

  return (
    <div
      ref={panelRef}
      data-slot="model-picker"
      data-side={placement.side}
      style={{ maxHeight: placement.maxHeight }}
      className={cn(
        "absolute left-0 z-50 flex w-[18rem] flex-col overflow-hidden rounded-xl border border-(--tarnix-border) bg-white shadow-lg animate-in",
        placement.side === "top" ? "bottom-full mb-2" : "top-full mt-2",
      )}
    >
      <div className="flex items-center gap-2 border-b border-(--tarnix-border-subtle) px-3 py-2">
        <Search aria-hidden="true" className="size-3.5 text-(--tarnix-text-tertiary)" />
        <input
          ref={searchRef}
          type="text"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          placeholder={`${t.common.search}...`}
          className="min-w-0 flex-1 bg-transparent text-sm outline-none placeholder:text-(--tarnix-text-placeholder)"
        />
      </div>
      {usable.length === 0 ? (
        <div data-slot="no-providers" className="flex flex-col items-center gap-1 px-4 py-6 text-center">
          <p className="m-0 text-sm font-medium text-(--tarnix-text-primary)">{t.settings.noProviders}</p>
          <p className="m-0 text-xs text-(--tarnix-text-tertiary)">{t.settings.noProvidersHint}</p>
          <button
            type="button"
            onClick={() => {
              onClose();
              settings().openSystemSettings();
            }}
            className="mt-2 flex h-8 items-center gap-1.5 rounded-lg border border-(--tarnix-border) px-3 text-sm hover:bg-(--tarnix-bg-hover)"
          >
            <Settings aria-hidden="true" className="size-3.5" />
            {`${t.common.appName} ${t.settings.title}`}
          </button>
        </div>
      ) : (
        <div className="min-h-0 flex-1 overflow-y-auto p-1.5">
          {favorites.length > 0 ? (
            <section data-section="favorites">
              <SectionHeader icon={<Star aria-hidden="true" className="size-3" />} title={t.settings.pickerFavorites} />
              {favorites.map((r) => row(r, { favorite: true }))}
            </section>
          ) : null}
          {recent.length > 0 ? (
            <section data-section="recent">
              <SectionHeader icon={<Clock aria-hidden="true" className="size-3" />} title={t.settings.pickerRecent} />
              {recent.map((r) => row(r, { dim: true, active: false }))}
            </section>
          ) : null}
          {(favorites.length > 0 || recent.length > 0) && groups.length > 0 ? (
            <hr className="my-1.5 border-(--tarnix-border-subtle)" />
          ) : null}
          {groups.map(({ provider, models }) => (
            <section key={provider.id} data-section="provider" data-provider={provider.id}>
              <SectionHeader title={providerDisplayName(provider, locale)} />
              {models.map((model) => row({ provider, model }, {}))}
            </section>
          ))}
          {groups.length === 0 && favorites.length === 0 && recent.length === 0 ? (
            <p className="m-0 px-2 py-4 text-center text-sm text-(--tarnix-text-tertiary)">{t.settings.pickerNoModels}</p>
          ) : null}
        </div>
      )}
    </div>
  );
}

function SectionHeader({ icon, title }: { icon?: ReactNode; title: string }) {
  return (
    <div className="flex items-center gap-1.5 px-2 pt-1.5 pb-1 text-xs font-medium text-(--tarnix-text-tertiary)">
      {icon}
      <span>{title}</span>
    </div>
  );
}
