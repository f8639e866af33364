/**
 * Hooks for the browser tests of projects, present only in the test build
 * when the page's address carries bench=1: window.__tarnixBench gains
 * `projects` (the store, to read which project owns a folder). The module
 * loads only then, so a normal start is unchanged.
 */

import { benchEnabled, installBenchHooks } from "../../platform/benchHooks";

if (__TARNIX_TEST_HOOKS__ && benchEnabled()) {
  import("../projectsStore").then(
    (store) => installBenchHooks({ projects: { useProjectsStore: store.useProjectsStore } }),
    (error: unknown) => console.error("[projectTestHooks] could not load the project hooks:", error),
  );
}

export {};
