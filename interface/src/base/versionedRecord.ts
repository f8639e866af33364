// Read-only records (string keys to values) whose next version, with one
// entry set or a few removed, costs the same however many entries the record
// holds. A store that keeps many entries and changes one at a time answers
// a new record on every change, and every earlier version still reads as it
// was: the newest version owns the entries and changes them in place; the
// version it came from keeps only the one entry it had before, and the first
// read of an old version rebuilds its own entries from the newer ones.
//
// A version looks like a frozen plain object to its readers (indexing,
// `Object.keys`, `Object.values`, `Object.hasOwn`, spreading, JSON); writes
// to it fail as they do on a frozen object. The newest version lists its keys
// in the order a plain object would; an older one, once rebuilt, lists the
// same keys, those removed since at the end.

type Entries<T> = Record<string, T>;

class Version<T> implements ProxyHandler<object> {
  /** The entries, when this version has them (the newest always does). */
  entries: Entries<T> | null;
  /** True while nothing newer was made from this version's entries. */
  newest = true;
  /** For a version that gave its entries away: the newer one and how this one differs from it. */
  newer: Version<T> | null = null;
  key = "";
  had = false;
  value: T | undefined = undefined;

  constructor(entries: Entries<T>) {
    this.entries = entries;
  }

  own(): Entries<T> {
    if (this.entries !== null) return this.entries;
    const changes: Version<T>[] = [];
    let at: Version<T> = this;
    while (at.entries === null && at.newer !== null) {
      changes.push(at);
      at = at.newer;
    }
    const entries = copyEntries(at.entries ?? {});
    for (let i = changes.length - 1; i >= 0; i--) {
      const change = changes[i]!;
      if (change.had) entries[change.key] = change.value as T;
      else delete entries[change.key];
    }
    // Rebuilt once; after that this version no longer holds the newer ones alive.
    this.entries = entries;
    this.newer = null;
    this.value = undefined;
    return entries;
  }

  // Once frozen (Object.freeze, as immer does to what it leaves in a state),
  // a version is a plain frozen object held by the proxy's target.
  sealed = false;

  get(target: object, key: string | symbol, receiver: unknown): unknown {
    if (key === VERSION) return this;
    if (!this.sealed && typeof key === "string") {
      const entries = this.own();
      if (Object.hasOwn(entries, key)) return entries[key];
    }
    return Reflect.get(target, key, receiver);
  }

  has(target: object, key: string | symbol): boolean {
    return (!this.sealed && typeof key === "string" && Object.hasOwn(this.own(), key)) || Reflect.has(target, key);
  }

  ownKeys(target: object): (string | symbol)[] {
    return this.sealed ? Reflect.ownKeys(target) : Object.keys(this.own());
  }

  getOwnPropertyDescriptor(target: object, key: string | symbol): PropertyDescriptor | undefined {
    if (this.sealed) return Reflect.getOwnPropertyDescriptor(target, key);
    if (typeof key !== "string") return undefined;
    const entries = this.own();
    if (!Object.hasOwn(entries, key)) return undefined;
    // Configurable, as the proxy's own (empty) target lets nothing else be reported.
    return { value: entries[key], writable: false, enumerable: true, configurable: true };
  }

  defineProperty(target: object, key: string | symbol, descriptor: PropertyDescriptor): boolean {
    // Only freezing, which redefines what the target already holds, gets through.
    return this.sealed && Reflect.defineProperty(target, key, descriptor);
  }

  preventExtensions(target: object): boolean {
    if (!this.sealed) {
      const entries = this.own();
      for (const key of Object.keys(entries)) {
        Reflect.defineProperty(target, key, { value: entries[key], writable: false, enumerable: true, configurable: true });
      }
      this.sealed = true;
    }
    return Reflect.preventExtensions(target);
  }

  set(): boolean {
    return false;
  }

  deleteProperty(): boolean {
    return false;
  }

  setPrototypeOf(): boolean {
    return false;
  }
}

/** Answered by a version's proxy alone: its version. */
const VERSION: unique symbol = Symbol("version");

// The version made last, found without a trip through its proxy: the store
// that made it reads it next, most of the time.
let lastRecord: object | null = null;
let lastVersion: Version<unknown> | null = null;

function versionOf<T>(record: Readonly<Entries<T>>): Version<T> | undefined {
  if (record === lastRecord) return lastVersion as Version<T>;
  return (record as { [VERSION]?: Version<T> })[VERSION];
}

function copyEntries<T>(from: Readonly<Entries<T>>): Entries<T> {
  // No prototype, so that no key (not even "__proto__") means anything but itself.
  const entries = Object.create(null) as Entries<T>;
  for (const key of Object.keys(from)) entries[key] = from[key] as T;
  return entries;
}

function publish<T>(version: Version<T>): Readonly<Entries<T>> {
  const record = new Proxy({}, version) as Entries<T>;
  lastRecord = record;
  lastVersion = version as Version<unknown>;
  return record;
}

/**
 * The entries of `record` to change for its next version: the newest
 * version's own, which it hands over, or a copy of an older or foreign
 * record's.
 */
function takeEntries<T>(record: Readonly<Entries<T>>): { entries: Entries<T>; previous: Version<T> | null } {
  const version = versionOf(record);
  if (version?.newest && version.entries !== null) return { entries: version.entries, previous: version };
  return { entries: copyEntries(version ? version.own() : record), previous: null };
}

/** Remembers, on the version that gave its entries away, what `key` was in it. */
function handOver<T>(previous: Version<T>, next: Version<T>, key: string, entries: Entries<T>): void {
  previous.newest = false;
  previous.entries = null;
  previous.newer = next;
  previous.key = key;
  previous.had = Object.hasOwn(entries, key);
  previous.value = entries[key];
}

/** A record like `record` with `key` set to `value`. */
export function withEntry<T>(record: Readonly<Entries<T>>, key: string, value: T): Readonly<Entries<T>> {
  const { entries, previous } = takeEntries(record);
  const next = new Version(entries);
  if (previous !== null) handOver(previous, next, key, entries);
  entries[key] = value;
  return publish(next);
}

/** A record like `record` without the entries of `keys`; `record` itself when it holds none of them. */
export function withoutEntries<T>(record: Readonly<Entries<T>>, keys: Iterable<string>): Readonly<Entries<T>> {
  let current = record;
  for (const key of keys) {
    if (entryOf(current, key) === undefined && !Object.hasOwn(current, key)) continue;
    const { entries, previous } = takeEntries(current);
    const next = new Version(entries);
    if (previous !== null) handOver(previous, next, key, entries);
    delete entries[key];
    current = publish(next);
  }
  return current;
}

/** The values of a record in the order of its keys: on a version, many times quicker than `Object.values`. */
export function valuesOf<T>(record: Readonly<Entries<T>>): T[] {
  const version = versionOf(record);
  return Object.values(version ? version.own() : record);
}

/** The record's own entry of `key`, or undefined: on a version, quicker than indexing it. */
export function entryOf<T>(record: Readonly<Entries<T>>, key: string): T | undefined {
  const version = versionOf(record);
  const entries = version ? version.own() : record;
  return Object.hasOwn(entries, key) ? entries[key] : undefined;
}
