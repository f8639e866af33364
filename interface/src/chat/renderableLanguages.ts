// Fenced-code languages that render as live content instead of code: each
// name maps to a lazily loaded component that takes the block's code. The
// lookup is by the exact language text.

import type { ComponentType } from "react";

export type RenderableComponent = ComponentType<{ code: string }>;

const registry = new Map<string, RenderableComponent>();

export function registerRenderableLanguage(language: string, component: RenderableComponent): void {
  registry.set(language, component);
}

export function getRenderableLanguage(language: string): RenderableComponent | undefined {
  return registry.get(language);
}
