/**
 * Hooks for the browser tests of projects, present only in the test build
 * when the page's address carries bench=1: window.__tarnixBench gains
 * `projects` (the store, a new task in a project, the create dialog). The
 * modules load only then, so a normal start is unchanged.
 */

import { benchEnabled, installBenchHooks, type BenchHooks } from "../../platform/benchHooks";

async function projectHooks(): Promise<BenchHooks> {
  const [store, newTask, dialogs] = await Promise.all([
    import("../projectsStore"),
    import("../newTask"),
    import("./createDialogRequests"),
  ]);
  return {
    useProjectsStore: store.useProjectsStore,
    startTaskInProject: newTask.startTaskInProject,
    openCreateProjectDialog: dialogs.openCreateProjectDialog,
  };
}

if (__TARNIX_TEST_HOOKS__ && benchEnabled()) {
  projectHooks().then(
    (projects) => installBenchHooks({ projects }),
    (error: unknown) => console.error("[projectTestHooks] could not load the project hooks:", error),
  );
}

export {};
