import { useI18n } from "../../i18n";

export type ImCapability = "chat_only" | "read_tools" | "safe_tools" | "full";

/** The capability levels of an IM channel, in their order. */
export const IM_CAPABILITY_OPTIONS: ReadonlyArray<{ value: ImCapability; labelKey: ImCapability }> = [
  { value: "chat_only", labelKey: "chat_only" },
  { value: "read_tools", labelKey: "read_tools" },
  { value: "safe_tools", labelKey: "safe_tools" },
  { value: "full", labelKey: "full" },
];

/** The label of each capability level in the current language. */
export function useIMCapabilityLabels(): Record<ImCapability, string> {
  const { t } = useI18n();
  return {
    chat_only: t.imChannel.capabilityChatOnly,
    read_tools: t.imChannel.capabilityReadTools,
    safe_tools: t.imChannel.capabilitySafeTools,
    full: t.imChannel.capabilityFull,
  };
}
