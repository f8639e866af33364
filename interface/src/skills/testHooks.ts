/**
 * Hooks for the browser tests and benchmarks of skill and agent discovery,
 * present only in the test build when the page's address carries bench=1:
 * window.__tarnixBench gains `skills` (the two loaders). The modules load
 * only then, so a normal start is unchanged.
 */

import { benchEnabled, installBenchHooks } from "../platform/benchHooks";

if (__TARNIX_TEST_HOOKS__ && benchEnabled()) {
  Promise.all([import("./skillLoader"), import("./agentLoader")]).then(
    ([skills, agents]) => installBenchHooks({ skills: { skillLoader: skills.skillLoader, agentLoader: agents.agentLoader } }),
    (error: unknown) => console.error("[skills] bench hooks failed to load:", error),
  );
}

export {};
