/**
 * Hooks for the browser tests and benchmarks, present only when the page's
 * address carries bench=1: window.__tarnixBench gains `getNativeFetch`.
 */

import { benchEnabled, installBenchHooks } from "./benchHooks";
import { getNativeFetch } from "./nativeFetch";

if (benchEnabled()) installBenchHooks({ getNativeFetch });
