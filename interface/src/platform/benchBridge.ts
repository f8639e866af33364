/**
 * With bench=1 in the page's address, window.__tarnixBench gains `invoke`:
 * the benchmark drives the bridge with it, command by command; and
 * `takeStartupCalls`, the commands invoked until the page was ready.
 */

import { benchEnabled, installBenchHooks } from "./benchHooks";
import { invoke, takeStartupCalls } from "./bridge";

if (__TARNIX_TEST_HOOKS__ && benchEnabled()) installBenchHooks({ invoke, takeStartupCalls });
