import { Check, Star } from "lucide-react";
import { modelCapabilities } from "../composerInput";
import type { ModelProvider, ProviderModel } from "../../settings/settingsStore";
import { cn } from "../../base/utils";
import { CapabilityIcon } from "./CapabilityIcon";

export interface ModelRowProps {
  model: ProviderModel;
  provider: ModelProvider;
  isActive: boolean;
  isFavorite: boolean;
  onSelect: () => void;
  onToggleFavorite: () => void;
  dim?: boolean;
}

/** One model of the picker: label, active mark, favourite star and capability icons. */
export function ModelRow({ model, provider, isActive, isFavorite, onSelect, onToggleFavorite, dim = false }: ModelRowProps) {
  const active = isActive && !dim;
  return (
    <div
      role="button"
      tabIndex={0}
      data-slot="model-row"
      data-model={model.id}
      aria-current={active ? "true" : undefined}
      onClick={onSelect}
      onKeyDown={(event) => {
        if (event.key === "Enter" && event.target === event.currentTarget) {
          event.preventDefault();
          onSelect();
        }
      }}
      className={cn(
        "group flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none hover:bg-(--tarnix-bg-hover) focus-visible:bg-(--tarnix-bg-hover)",
        dim ? "text-(--tarnix-text-tertiary)" : "text-(--tarnix-text-primary)",
        active && "bg-(--tarnix-bg-active)",
      )}
    >
      <span className="min-w-0 flex-1 truncate">{model.label || model.id}</span>
      {active ? <Check data-slot="active-mark" aria-hidden="true" className="size-3.5 shrink-0" /> : null}
      <span className="flex shrink-0 items-center gap-1">
        {modelCapabilities(model, provider).map((cap) => (
          <CapabilityIcon key={cap} cap={cap} size="xs" />
        ))}
      </span>
      <button
        type="button"
        data-slot="favorite-star"
        aria-pressed={isFavorite}
        onClick={(event) => {
          event.stopPropagation();
          onToggleFavorite();
        }}
        className={cn(
          "flex size-5 shrink-0 items-center justify-center rounded text-(--tarnix-text-tertiary) hover:text-amber-500",
          isFavorite ? "text-amber-500" : "invisible group-hover:visible",
        )}
      >
        <Star aria-hidden="true" className={cn("size-3.5", isFavorite && "fill-current")} />
      </button>
    </div>
  );
}
