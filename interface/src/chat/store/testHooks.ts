/**
 * Hooks for the browser tests and benchmarks of the conversation store and
 * its files, present only in the test build when the page's address carries bench=1:
 * window.__tarnixBench gains `chat`. The modules load only then, so a normal
 * start is unchanged. This keeps the hooks other modules put on the same
 * object, and survives a later assignment of a new object to it.
 */

import { benchEnabled, installBenchHooks, type BenchHooks } from "../../platform/benchHooks";

async function chatHooks(): Promise<BenchHooks> {
  const [store, storage, checkpoint, sessionMemory, filePreview] = await Promise.all([
    import("./chatStore"),
    import("./conversationStorage"),
    import("./checkpoint"),
    import("./sessionMemory"),
    import("./filePreviewStore"),
  ]);
  return {
    useChatStore: store.useChatStore,
    whenIndexMerged: store.whenIndexMerged,
    flushTokenBuffer: store.flushTokenBuffer,
    initConversationStorage: storage.initConversationStorage,
    shutdownConversationStorage: storage.shutdownConversationStorage,
    loadIndex: storage.loadIndex,
    loadMessages: storage.loadMessages,
    appendMessage: storage.appendMessage,
    flushPendingMessages: storage.flushPendingMessages,
    writeCheckpoint: checkpoint.writeCheckpoint,
    clearCheckpoint: checkpoint.clearCheckpoint,
    recoverInterruptedRuns: () => checkpoint.recoverInterruptedRuns(store.useChatStore),
    processToolResult: sessionMemory.processToolResult,
    useFilePreviewStore: filePreview.useFilePreviewStore,
  };
}

if (__TARNIX_TEST_HOOKS__ && benchEnabled()) {
  chatHooks().then(
    (chat) => installBenchHooks({ chat }),
    (error: unknown) => console.error("[storeTestHooks] could not load the chat hooks:", error),
  );
}

export {};
