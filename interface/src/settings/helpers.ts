// Helpers over a snapshot of the settings state: the active provider, its
// key and model, and the repair of an active model that points nowhere.
import type { ModelProvider, ProviderSnapshot } from "./types";

export function getActiveProvider(state: ProviderSnapshot): ModelProvider | undefined {
  return state.providers.find((p) => p.id === state.activeModel.providerId);
}

export function getActiveApiKey(state: ProviderSnapshot): string {
  return getActiveProvider(state)?.apiKey ?? "";
}

export function getEffectiveModel(state: ProviderSnapshot): string {
  return state.activeModel.modelId;
}

export function providerRequiresApiKey(state: ProviderSnapshot): boolean {
  return state.activeModel.providerId !== "ollama";
}

/**
 * Where an agent's model runs: the enabled provider that lists it, the active
 * one first, with that provider's key and address; a model no enabled
 * provider lists (or none, or "inherit") runs as the active model.
 */
export function resolveAgentTarget(
  model: string | undefined,
  state: ProviderSnapshot,
): { modelId: string; provider: ModelProvider | undefined } {
  const active = getActiveProvider(state);
  const fallback = { modelId: state.activeModel.modelId, provider: active };
  if (!model || model === "inherit") return fallback;
  const lists = (p: ModelProvider | undefined) => p !== undefined && p.enabled && p.models.some((m) => m.id === model);
  const provider = lists(active) ? active : state.providers.find(lists);
  return provider ? { modelId: model, provider } : fallback;
}

function usable(p: ModelProvider): boolean {
  return p.apiKey.trim() !== "" || p.id === "ollama";
}

function firstModelOf(p: ModelProvider) {
  return { providerId: p.id, modelId: p.models[0]?.id ?? "" };
}

/** Repairs the active model of a restored state; changes the snapshot in place. */
export function reconcileActiveProvider(state: ProviderSnapshot): void {
  const active = state.providers.find((p) => p.id === state.activeModel.providerId);
  if (!active) {
    const choice =
      state.providers.find((p) => p.enabled && usable(p)) ?? state.providers.find((p) => p.enabled);
    if (choice) state.activeModel = firstModelOf(choice);
    return;
  }
  if (active.enabled) return;
  if (usable(active)) {
    active.enabled = true;
    return;
  }
  const other = state.providers.find((p) => p !== active && p.enabled && usable(p));
  if (other) state.activeModel = firstModelOf(other);
  else active.enabled = true;
}
