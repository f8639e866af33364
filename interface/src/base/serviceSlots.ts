/**
 * Slots through which one part of the interface reaches services of parts
 * above it. A slot is declared low, with its owner for every service: either
 * a module this build includes, which the start-up wiring must hand in, or a
 * part of `UNBUILT_SUBSYSTEMS`, which may be absent. The start-up wiring hands
 * the services in and then calls `assertServicesWired`, which throws, naming
 * them, when a service of an included module is still missing.
 *
 * A call to an absent service of a part not built yet is skipped, said once
 * in the console. A call to an absent service of an included module (only
 * possible when the wiring was bypassed, as a test may do) is skipped too, but
 * reported as an error. A failing service call is logged and goes no further.
 */

import { createLogger } from "../platform/logger";
import type { UnbuiltSubsystem } from "./unbuilt";

/** Who hands a service in: an included module (path under src, no extension) or a part not built yet. */
export type ServiceOwner = { readonly module: string } | { readonly unbuilt: UnbuiltSubsystem };

/** The owner of every service of a slot; a service without an owner does not type-check. */
export type ServiceOwners<S extends object> = { readonly [K in keyof S]-?: ServiceOwner };

/** A service the module at `module` (path under src) provides; the start-up wiring must hand it in. */
export function builtIn(module: string): ServiceOwner {
  return { module };
}

/** A service of a part this build does not include yet; it may be absent. */
export function unbuilt(subsystem: UnbuiltSubsystem): ServiceOwner {
  return { unbuilt: subsystem };
}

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

/** A service of an included module that nobody handed in. */
export interface UnwiredService {
  /** The slot's name. */
  slot: string;
  service: string;
  /** The module that should have handed it in. */
  module: string;
}

interface DeclaredSlot {
  name: string;
  owners: Record<string, ServiceOwner>;
  isProvided(service: string): boolean;
}

const declared: DeclaredSlot[] = [];

export function createServiceSlots<S extends object>(name: string, owners: ServiceOwners<S>): ServiceSlots<S> {
  const log = createLogger(name);
  const provided: Partial<S> = {};
  const announced = new Set<keyof S>();
  const ownerOf = (service: keyof S): ServiceOwner => (owners as Record<keyof S, ServiceOwner>)[service];

  declared.push({
    name,
    owners: owners as Record<string, ServiceOwner>,
    isProvided: (service) => (provided as Record<string, unknown>)[service] !== undefined,
  });

  const service = <K extends keyof S>(key: K, skipped: string): S[K] | undefined => {
    const found = provided[key];
    if (found === undefined && !announced.has(key)) {
      announced.add(key);
      const owner = ownerOf(key);
      if (owner !== undefined && "module" in owner) {
        log.error(`${String(key)} was not wired at start-up (${owner.module} provides it); ${skipped} is skipped`);
      } else {
        log.info(`${String(key)} is not available yet; ${skipped} is skipped`);
      }
    }
    return found;
  };

  return {
    provide(services) {
      Object.assign(provided, services);
    },
    service,
    peek: (key) => provided[key],
    callService(key, skipped, call) {
      const found = service(key, skipped);
      if (found === undefined) return;
      try {
        const result = call(found);
        if (result instanceof Promise) result.catch((error: unknown) => log.warn(`${String(key)} failed:`, error));
      } catch (error) {
        log.warn(`${String(key)} failed:`, error);
      }
    },
    reset() {
      for (const key of Object.keys(provided)) delete (provided as Record<string, unknown>)[key];
      announced.clear();
    },
  };
}

/** Every service of an included module, over every slot declared so far, that nobody handed in. */
export function unwiredServices(): UnwiredService[] {
  const missing: UnwiredService[] = [];
  for (const slot of declared) {
    for (const [service, owner] of Object.entries(slot.owners)) {
      if ("module" in owner && !slot.isProvided(service)) missing.push({ slot: slot.name, service, module: owner.module });
    }
  }
  return missing;
}

/** Throws, naming each one, when a service of an included module was not handed in. */
export function assertServicesWired(): void {
  const missing = unwiredServices();
  if (missing.length === 0) return;
  const list = missing.map((m) => `${m.slot}.${m.service} (from ${m.module})`).join(", ");
  throw new Error(`Services not wired at start-up: ${list}`);
}
