import { lazy } from "react";
import type { Screen } from "./services";

/**
 * A screen whose module loads when it is first shown, so the first screen
 * does not carry it. The frame shows its areas inside a Suspense boundary.
 */
export function lazyScreen(load: () => Promise<Screen>): Screen {
  return lazy(() => load().then((component) => ({ default: component })));
}
