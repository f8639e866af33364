import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/**
 * A short id: the time in milliseconds in base 36 and six random base-36
 * digits. Not guaranteed unique; for records that live in memory or within
 * one conversation.
 */
export function shortId(): string {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 8);
}

/** `length` random base-36 digits. */
export function randomBase36(length: number): string {
  let text = "";
  for (let i = 0; i < length; i++) text += Math.floor(Math.random() * 36).toString(36);
  return text;
}

/**
 * Stores the entry in a map kept to `limit` entries: a key stored again
 * counts as new, and the entry stored longest ago makes room.
 */
export function putBounded<K, V>(map: Map<K, V>, key: K, value: V, limit: number): void {
  map.delete(key);
  while (map.size >= limit) {
    const oldest = map.keys().next();
    if (oldest.done) break;
    map.delete(oldest.value);
  }
  map.set(key, value);
}

/** The text as a regular expression that matches it literally. */
export function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** Joins class names conditionally; of conflicting utility classes the later one wins. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
