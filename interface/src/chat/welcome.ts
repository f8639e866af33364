// The welcome page's choices: whether any provider is usable yet, and the
// scenario buttons with their prompt ideas.

import type { StringTable } from "../i18n";

/** True when no provider has a key (blank counts as none) and none is the local "ollama". */
export function needsProviderSetup(providers: ReadonlyArray<{ id: string; apiKey?: string | null }>): boolean {
  return !providers.some((p) => p.id === "ollama" || (p.apiKey ?? "").trim() !== "");
}

export const SCENARIOS = ["office", "data", "content", "web", "schedule"] as const;
export type ScenarioId = (typeof SCENARIOS)[number];

export type ScenarioPromptKey = keyof StringTable["chat"]["scenarioPrompts"];

/** The four prompt ideas of a scenario, or the default four. */
export function scenarioPromptKeys(scenario: ScenarioId | null): ScenarioPromptKey[] {
  const stem = scenario ?? "default";
  return [1, 2, 3, 4].map((n) => `${stem}${n}` as ScenarioPromptKey);
}

/** What a prompt idea puts into the composer: its full prompt when it has one, else its short text. */
export function scenarioPromptText(t: StringTable, key: ScenarioPromptKey): string {
  const full = t.chat.scenarioFullPrompts as Partial<Record<ScenarioPromptKey, string>>;
  return full[key] ?? t.chat.scenarioPrompts[key];
}
