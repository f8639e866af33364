/**
 * Hooks for the browser tests and benchmarks, present only in the test build
 * when the page's address carries bench=1: window.__tarnixBench gains `llm` (once its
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

import { benchEnabled, installBenchHooks } from "../platform/benchHooks";

function installTestHooks(): void {
  if (!__TARNIX_TEST_HOOKS__ || !benchEnabled()) return;
  // The adapters (and the client library) load only for these pages.
  import("./benchCalls").then(
    ({ llm }) => installBenchHooks({ llm }),
    (error: unknown) => console.error("[llm] bench hooks failed to load:", error),
  );
}

installTestHooks();
