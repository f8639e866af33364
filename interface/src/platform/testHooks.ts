/**
 * Hooks for the browser tests and benchmarks, present only when the page's
 * address carries bench=1: window.__tarnixBench gains `getNativeFetch`.
 * Other modules put their own hooks on the same object (`invoke`); whichever
 * of them comes first, and even when one assigns a new object, all the hooks
 * end up on it.
 */

import { getNativeFetch } from "./nativeFetch";

type BenchHooks = Record<string, unknown>;

function installTestHooks(): void {
  if (new URLSearchParams(window.location.search).get("bench") !== "1") return;
  const ours = { getNativeFetch };
  const page = window as unknown as { __tarnixBench?: BenchHooks };
  let current: BenchHooks = Object.assign(page.__tarnixBench ?? {}, ours);
  Object.defineProperty(window, "__tarnixBench", {
    configurable: true,
    enumerable: true,
    get: () => current,
    set: (value: BenchHooks | undefined) => {
      current = Object.assign(value ?? {}, ours);
    },
  });
}

installTestHooks();
