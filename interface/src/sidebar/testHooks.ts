/**
 * Hooks for the browser tests, present only in the test build when the
 * page's address carries bench=1: window.__tarnixBench gains `sidebar` (the
 * projects store, for seeding a project where no dialog makes one yet, and
 * the usage store the sidebar clears for a deleted conversation).
 */

import { benchEnabled, installBenchHooks } from "../platform/benchHooks";

if (__TARNIX_TEST_HOOKS__ && benchEnabled()) {
  Promise.all([import("../projects/projectsStore"), import("../usage/usageStatsStore")]).then(
    ([projects, usage]) => installBenchHooks({ sidebar: { useProjectsStore: projects.useProjectsStore, useUsageStatsStore: usage.useUsageStatsStore } }),
    (error: unknown) => console.error("[sidebar] test hooks failed to load:", error),
  );
}

export {};
