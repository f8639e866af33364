/**
 * Slots through which one part of the interface reaches services that other
 * parts hand in when they load. Until a service is there, asking for it gives
 * nothing and the first such ask says so once in the console; a failing
 * service call is logged and goes no further.
 */

import { createLogger } from "../platform/logger";

export interface ServiceSlots<S extends object> {
  /** Hands in (or replaces) services; the others stay as they were. */
  provide(services: Partial<S>): void;
  /** The service, or undefined (said once in the console) while its part is not there. */
  service<K extends keyof S>(name: K, skipped: string): S[K] | undefined;
  /** The service or undefined, without a word in the console. */
  peek<K extends keyof S>(name: K): S[K] | undefined;
  /** Runs a service call; a failure of the other part is logged and goes no further. */
  callService<K extends keyof S>(name: K, skipped: string, call: (found: S[K]) => unknown): void;
  /** Forgets every service handed in (tests). */
  reset(): void;
}

export function createServiceSlots<S extends object>(module: string): ServiceSlots<S> {
  const log = createLogger(module);
  const provided: Partial<S> = {};
  const announced = new Set<keyof S>();

  const service = <K extends keyof S>(name: K, skipped: string): S[K] | undefined => {
    const found = provided[name];
    if (found === undefined && !announced.has(name)) {
      announced.add(name);
      log.info(`${String(name)} is not available yet; ${skipped} is skipped`);
    }
    return found;
  };

  return {
    provide(services) {
      Object.assign(provided, services);
    },
    service,
    peek: (name) => provided[name],
    callService(name, skipped, call) {
      const found = service(name, skipped);
      if (found === undefined) return;
      try {
        const result = call(found);
        if (result instanceof Promise) result.catch((error: unknown) => log.warn(`${String(name)} failed:`, error));
      } catch (error) {
        log.warn(`${String(name)} failed:`, error);
      }
    },
    reset() {
      for (const key of Object.keys(provided)) delete (provided as Record<string, unknown>)[key];
      announced.clear();
    },
  };
}
