/**
 * Hooks for the browser tests and benchmarks of the agent loop, present only
 * in the test build when the page's address carries bench=1: window.__tarnixBench gains `agent`
 * (the loop, the watchdog's limit, the stores and the tool registry, the
 * service slots the loop reaches other parts through, and the shell-command
 * runner with the signal of a tool call's run). The modules load
 * only then.
 */

import { benchEnabled, installBenchHooks } from "../platform/benchHooks";

async function agentHooks(): Promise<Record<string, unknown>> {
  const [loop, services, chat, settings, registry, execution, queued, toolServices, shell, runs] = await Promise.all([
    import("./agentLoop"),
    import("../services/agentServices"),
    import("../chat/store/chatStore"),
    import("../settings/settingsStore"),
    import("../tools/registry"),
    import("../execution"),
    import("../tools/queuedInput"),
    import("../tools/services"),
    import("../platform/shellCommand"),
    import("../permissions/agentRuns"),
  ]);
  return {
    runAgentLoop: loop.runAgentLoop,
    setTurnTimeoutMs: loop.setTurnTimeoutMs,
    provideAgentServices: services.provideAgentServices,
    provideToolServices: toolServices.provideToolServices,
    useChatStore: chat.useChatStore,
    whenIndexMerged: chat.whenIndexMerged,
    useSettingsStore: settings.useSettingsStore,
    toolRegistry: registry.toolRegistry,
    useExecutionStore: execution.useExecutionStore,
    queueUserInput: queued.queueUserInput,
    runShellCommand: shell.runShellCommand,
    runSignalOf: runs.runSignalOf,
  };
}

if (__TARNIX_TEST_HOOKS__ && benchEnabled()) {
  agentHooks().then(
    (agent) => installBenchHooks({ agent }),
    (error: unknown) => console.error("[agent] bench hooks failed to load:", error),
  );
}

export {};
