/**
 * Hooks for the browser tests and benchmarks of MCP servers, present only in
 * the test build when the page's address carries bench=1: window.__tarnixBench
 * gains `mcp` (the connection manager and the server store).
 */

import { benchEnabled, installBenchHooks } from "../platform/benchHooks";

if (__TARNIX_TEST_HOOKS__ && benchEnabled()) {
  import("./index").then(
    ({ mcpManager, useMcpStore }) => installBenchHooks({ mcp: { mcpManager, useMcpStore } }),
    (error: unknown) => console.error("[MCP] bench hooks failed to load:", error),
  );
}

export {};
