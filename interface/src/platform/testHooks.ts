/**
 * Hooks for the browser tests and benchmarks, present only in the test build
 * when the page's address carries bench=1: window.__tarnixBench gains `getNativeFetch`.
 */

import { benchEnabled, installBenchHooks } from "./benchHooks";
import { getNativeFetch } from "./nativeFetch";

if (__TARNIX_TEST_HOOKS__ && benchEnabled()) installBenchHooks({ getNativeFetch });
