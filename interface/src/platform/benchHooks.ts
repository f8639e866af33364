/**
 * The object window.__tarnixBench that browser tests and benchmarks drive,
 * present only in the test build and when the page's address carries
 * bench=1. Each module that adds hooks tests __TARNIX_TEST_HOOKS__ itself, so
 * the shipped build compiles its hooks away. Several modules put
 * their hooks on it; whichever comes first, and even when a later assignment
 * puts a new object there, every module's hooks end up on the one object.
 */

declare global {
  /** True only in the test build (TARNIX_TEST_HOOKS=1) and the unit tests: see vite.config.ts. */
  const __TARNIX_TEST_HOOKS__: boolean;
}

export type BenchHooks = Record<string, unknown>;

export function benchEnabled(): boolean {
  return __TARNIX_TEST_HOOKS__ && new URLSearchParams(window.location.search).get("bench") === "1";
}

/** Adds `ours` to the bench object, now and after every later assignment. */
export function installBenchHooks(ours: BenchHooks): void {
  const previous = Object.getOwnPropertyDescriptor(window, "__tarnixBench");
  let plain = previous && !previous.get ? (previous.value as BenchHooks | undefined) : undefined;
  const read = (): BenchHooks | undefined =>
    previous?.get ? (previous.get.call(window) as BenchHooks | undefined) : plain;
  const write = (value: BenchHooks): void => {
    if (previous?.set) previous.set.call(window, value);
    else plain = value;
  };
  const missingOurs = (current: BenchHooks) => Object.keys(ours).some((k) => current[k] !== ours[k]);
  write(Object.assign(read() ?? {}, ours));
  Object.defineProperty(window, "__tarnixBench", {
    configurable: true,
    enumerable: true,
    get: () => {
      const current = read();
      if (current && missingOurs(current)) Object.assign(current, ours);
      return current;
    },
    set: (value: BenchHooks | undefined) => write(Object.assign(value ?? {}, ours)),
  });
}
