/**
 * Hooks for the browser tests and benchmarks, present only when the page's
 * address carries bench=1: window.__tarnixBench gains `llm` (once its
 * module has loaded), which runs model calls through the real adapters (and
 * the host's native fetch) and keeps what they produced for the test to read:
 *
 *   llm.start({ apiFormat, messages, options, retry?, record? }) -> call id
 *       runs one `chat` (through `retryLLMCall` when `retry` is given);
 *       `record` "count" keeps counts instead of every event
 *   llm.state(id)        -> { events, counts, textLength, retries, done, error, startedAt, endedAt }
 *   llm.abort(id)        cancels the call's signal
 *   llm.forget(id)       drops what the call kept
 *   llm.setStreamIdleMs(ms)   a shorter silence limit for streams (none: 90 s)
 *
 * Times are milliseconds since 1970 with fractions (time origin + now), so a
 * test can set them against its own clock.
 */

type BenchHooks = Record<string, unknown>;

function install(ours: BenchHooks): void {
  const page = window as unknown as { __tarnixBench?: BenchHooks };
  const earlier = Object.getOwnPropertyDescriptor(window, "__tarnixBench");
  if (earlier?.get && earlier.set) {
    // Another module already keeps the object: hand it ours on every assignment too.
    const { get, set } = earlier;
    Object.assign((get.call(window) as BenchHooks | undefined) ?? {}, ours);
    Object.defineProperty(window, "__tarnixBench", {
      configurable: true,
      enumerable: true,
      get: () => get.call(window) as BenchHooks | undefined,
      set: (value: BenchHooks | undefined) => set.call(window, Object.assign(value ?? {}, ours)),
    });
    return;
  }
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

function installTestHooks(): void {
  if (new URLSearchParams(window.location.search).get("bench") !== "1") return;
  // The adapters (and the client library) load only for these pages.
  import("./benchCalls").then(
    ({ llm }) => install({ llm }),
    (error: unknown) => console.error("[llm] bench hooks failed to load:", error),
  );
}

installTestHooks();
