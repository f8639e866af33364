// Locale machinery: holds the language setting, resolves "system" to a
// locale, hands out the string table of that locale and fills "{name}"
// placeholders; a text that depends on a count is a table of plural forms,
// picked by the locale's plural rules. The two tables carry identical keys, so
// there is no per-key fallback, and no number or date formatting here.
import { useSyncExternalStore } from "react";
import zhCN from "../../locales/zh-CN";
import enUS from "../../locales/en-US";

export type Locale = "zh-CN" | "en-US";
export type LocaleSetting = "system" | Locale;

/** The shape of a string table; the Chinese table defines it, the English one must match it. */
export type StringTable = typeof zhCN;

export const STRING_TABLES: Record<Locale, StringTable> = {
  "zh-CN": zhCN,
  "en-US": enUS,
};

let currentSetting: LocaleSetting = "system";
const listeners = new Set<() => void>();

/** The web view's language: "zh-CN" for any Chinese variant, otherwise "en-US". */
export function detectSystemLocale(): Locale {
  let language = "en";
  if (typeof navigator !== "undefined") {
    const nav = navigator as Navigator & { userLanguage?: string };
    language = nav.language || nav.userLanguage || "en";
  }
  return language.toLowerCase().startsWith("zh") ? "zh-CN" : "en-US";
}

export function resolveLocale(setting: LocaleSetting = currentSetting): Locale {
  return setting === "system" ? detectSystemLocale() : setting;
}

/** The table of the current setting, for code outside components. Not reactive. */
export function getStrings(): StringTable {
  return STRING_TABLES[resolveLocale()];
}

const PLACEHOLDER = /\{(\w+)\}/g;

export type MessageValues = Record<string, unknown>;

/**
 * Fills every "{name}" in the template. A value that is absent, null or
 * undefined leaves its placeholder as it is, so a missing value stays visible.
 */
export function formatMessage(template: string, values: MessageValues = {}): string {
  return template.replace(PLACEHOLDER, (whole: string, name: string) => {
    const value = Object.prototype.hasOwnProperty.call(values, name) ? values[name] : undefined;
    return value === undefined || value === null ? whole : String(value);
  });
}

/** One text per plural category of a count ("one", "other", ...); "other" is always there. */
export type PluralForms = { readonly other: string } & { readonly [category in Intl.LDMLPluralRule]?: string };

// Making the rules is far dearer than reading them, and the usage line asks
// on every render of the conversation.
const pluralRulesByLocale = new Map<string, Intl.PluralRules>();
function pluralRules(locale: string): Intl.PluralRules {
  let rules = pluralRulesByLocale.get(locale);
  if (!rules) {
    rules = new Intl.PluralRules(locale);
    pluralRulesByLocale.set(locale, rules);
  }
  return rules;
}

/**
 * The form of `forms` that the locale's plural rules give for `count`, with
 * "{count}" and the other placeholders filled.
 */
export function formatPlural(forms: PluralForms, count: number, locale: string, values: MessageValues = {}): string {
  const category = pluralRules(locale).select(count);
  return formatMessage(forms[category] ?? forms.other, { count, ...values });
}

export function getLocaleSetting(): LocaleSetting {
  return currentSetting;
}

export function subscribeLocale(callback: () => void): () => void {
  listeners.add(callback);
  return () => {
    listeners.delete(callback);
  };
}

/** Changes the setting and re-renders every component using `useI18n`; an equal value does nothing. */
export function setLocaleSetting(setting: LocaleSetting): void {
  if (setting === currentSetting) return;
  currentSetting = setting;
  for (const listener of [...listeners]) listener();
}

/** Stores the persisted setting without notifying anyone (used before the first render). */
export function initLocaleSetting(setting: LocaleSetting): void {
  currentSetting = setting;
}

/** The keys of a namespace whose texts are plain (no plural forms). */
export type TextKey<Namespace> = { [K in keyof Namespace]: Namespace[K] extends string ? K : never }[keyof Namespace];

export interface I18n {
  t: StringTable;
  locale: Locale;
  setting: LocaleSetting;
  format: typeof formatMessage;
  /** `formatPlural` in the current locale. */
  plural: (forms: PluralForms, count: number, values?: MessageValues) => string;
}

export function useI18n(): I18n {
  const setting = useSyncExternalStore(subscribeLocale, getLocaleSetting, getLocaleSetting);
  const locale = resolveLocale(setting);
  const plural = (forms: PluralForms, count: number, values?: MessageValues) => formatPlural(forms, count, locale, values);
  return { t: STRING_TABLES[locale], locale, setting, format: formatMessage, plural };
}
