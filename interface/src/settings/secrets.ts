// The host's secret store as the settings store sees it: key names, the
// command wrappers, and the bookkeeping of keys that an earlier version left
// in web storage ("restored keys").
import { commands } from "../platform/generated/hostCommands";

export const secretKeyNames = {
  provider: (id: string) => `provider:${id}`,
  auxWebSearch: "aux:webSearch",
  auxImageGen: "aux:imageGen",
} as const;

// ------------------------------------------------------------ host commands

export async function readSecret(name: string): Promise<string | null> {
  const value: unknown = await commands.secretGet({ key: name });
  return typeof value === "string" ? value : null;
}

export async function writeSecret(name: string, value: string): Promise<void> {
  await commands.secretSet({ key: name, value });
}

export async function deleteSecret(name: string): Promise<void> {
  await commands.secretDelete({ key: name });
}

export async function listFailedSecrets(): Promise<string[]> {
  const list: unknown = await commands.secretFailedKeys();
  return Array.isArray(list) ? list.filter((k): k is string => typeof k === "string") : [];
}

export async function clearAllSecrets(names: string[]): Promise<void> {
  await commands.secretClearAll({ knownKeys: names });
}

// ------------------------------------------------------- absent secret store

/** The framework's refusal when the host could not load any secret store. */
function isNotManaged(error: unknown): boolean {
  return typeof error === "string" && error.startsWith("state not managed for field");
}

let secretStoreAbsent = false;

/** True once a secret command was refused because the host has no secret store. */
export function isSecretStoreAbsent(): boolean {
  return secretStoreAbsent;
}

/**
 * Writes a secret failure to the console. A missing secret store is said
 * once: the first refusal is written, later ones are not, and from then on
 * the store keeps its keys in memory only.
 */
export function reportSecretFailure(message: string, error: unknown): void {
  if (isNotManaged(error)) {
    if (secretStoreAbsent) return;
    secretStoreAbsent = true;
  }
  console.warn(message, error);
}

/** Stores a non-blank value, deletes the entry otherwise; never waited for, never rejects. */
export function storeSecretOrDelete(name: string, value: string, label: string): void {
  if (secretStoreAbsent) return;
  const write = value.trim() !== "" ? writeSecret(name, value) : deleteSecret(name);
  write.catch((error: unknown) => reportSecretFailure(`[secrets] ${label} failed:`, error));
}

// ------------------------------------------------- restored keys, fallback

let plaintextFallback = true;
/** Key name → the key the restored record carried, until the secret store holds it or it is touched. */
const restoredKeys = new Map<string, string>();
const touchWatchers = new Set<Set<string>>();

export function isPlaintextFallback(): boolean {
  return plaintextFallback;
}

export function leavePlaintextFallback(): void {
  plaintextFallback = false;
  restoredKeys.clear();
}

export function noteRestoredKey(name: string, value: string): void {
  restoredKeys.set(name, value);
}

export function restoredKeyNames(): string[] {
  return [...restoredKeys.keys()];
}

/** The secret store holds this key now: web storage need not keep it. */
export function forgetRestoredKey(name: string): void {
  restoredKeys.delete(name);
}

/** The key that goes into the stored record for this name: the untouched restored key, else empty. */
export function storedKeyFor(name: string): string {
  return plaintextFallback ? (restoredKeys.get(name) ?? "") : "";
}

/** An action changed the key of this name: its restored key is no longer written. */
export function touchKey(name: string): void {
  restoredKeys.delete(name);
  for (const watcher of touchWatchers) watcher.add(name);
}

/** Collects the names touched from now on, until `stop`. */
export function watchTouches(): { touched: ReadonlySet<string>; stop: () => void } {
  const touched = new Set<string>();
  touchWatchers.add(touched);
  return { touched, stop: () => void touchWatchers.delete(touched) };
}
