/**
 * Hooks for the browser tests and benchmarks of the conversation store and
 * its files, present only when the page's address carries bench=1:
 * window.__tarnixBench gains `chat`. The modules load only then, so a normal
 * start is unchanged. This keeps the hooks other modules put on the same
 * object, and survives a later assignment of a new object to it.
 */

type BenchHooks = Record<string, unknown>;

async function chatHooks(): Promise<BenchHooks> {
  const [store, storage, checkpoint, sessionMemory] = await Promise.all([
    import("./chatStore"),
    import("./conversationStorage"),
    import("./checkpoint"),
    import("./sessionMemory"),
  ]);
  return {
    useChatStore: store.useChatStore,
    whenIndexMerged: store.whenIndexMerged,
    flushTokenBuffer: store.flushTokenBuffer,
    initConversationStorage: storage.initConversationStorage,
    shutdownConversationStorage: storage.shutdownConversationStorage,
    loadIndex: storage.loadIndex,
    loadMessages: storage.loadMessages,
    writeCheckpoint: checkpoint.writeCheckpoint,
    clearCheckpoint: checkpoint.clearCheckpoint,
    recoverInterruptedRuns: () => checkpoint.recoverInterruptedRuns(store.useChatStore),
    processToolResult: sessionMemory.processToolResult,
  };
}

function install(chat: BenchHooks): void {
  const ours = { chat };
  const previous = Object.getOwnPropertyDescriptor(window, "__tarnixBench");
  let plain = previous && !previous.get ? (previous.value as BenchHooks | undefined) : undefined;
  const read = (): BenchHooks | undefined => (previous?.get ? (previous.get.call(window) as BenchHooks | undefined) : plain);
  const write = (value: BenchHooks): void => {
    if (previous?.set) previous.set.call(window, value);
    else plain = value;
  };
  write(Object.assign(read() ?? {}, ours));
  Object.defineProperty(window, "__tarnixBench", {
    configurable: true,
    enumerable: true,
    get: () => {
      const current = read();
      if (current && current.chat !== chat) Object.assign(current, ours);
      return current;
    },
    set: (value: BenchHooks | undefined) => write(Object.assign(value ?? {}, ours)),
  });
}

if (new URLSearchParams(window.location.search).get("bench") === "1") {
  chatHooks().then(install, (error: unknown) => console.error("[storeTestHooks] could not load the chat hooks:", error));
}

export {};
