/**
 * Hooks for the browser tests and benchmarks of the tool pipeline, present
 * only in the test build when the page's address carries bench=1: window.__tarnixBench gains
 * `tools` (the registry, the dispatcher, the batch executor, the hooks and
 * the execution trace). The modules load only then.
 */

import { benchEnabled, installBenchHooks } from "../platform/benchHooks";

async function toolHooks(): Promise<Record<string, unknown>> {
  const [registry, dispatch, batch, hooks, execution, chat] = await Promise.all([
    import("./registry"),
    import("./dispatch"),
    import("./batch"),
    import("./hooks"),
    import("../execution"),
    import("../chat/store/chatStore"),
  ]);
  return {
    toolRegistry: registry.toolRegistry,
    executeToolWithPolicy: dispatch.executeToolWithPolicy,
    executeToolBatch: batch.executeToolBatch,
    registerLifecycleHook: hooks.registerLifecycleHook,
    runLifecycleHooks: hooks.runLifecycleHooks,
    ExecutionEventRouter: execution.ExecutionEventRouter,
    useExecutionStore: execution.useExecutionStore,
    useChatStore: chat.useChatStore,
    whenIndexMerged: chat.whenIndexMerged,
  };
}

if (__TARNIX_TEST_HOOKS__ && benchEnabled()) {
  toolHooks().then(
    (tools) => installBenchHooks({ tools }),
    (error: unknown) => console.error("[tools] bench hooks failed to load:", error),
  );
}

export {};
