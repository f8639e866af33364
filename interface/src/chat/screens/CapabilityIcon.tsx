import type { ComponentType } from "react";
import { BookOpen, Brain, Eye, Globe, Image, Wrench, type LucideProps } from "lucide-react";
import type { ModelCapabilityName } from "../composerInput";
import { cn } from "../../base/utils";

const ICONS: Record<string, ComponentType<LucideProps>> = {
  thinking: Brain,
  vision: Eye,
  long_context: BookOpen,
  web_search: Globe,
  tool_use: Wrench,
  image_gen: Image,
};

export interface CapabilityIconProps {
  cap: ModelCapabilityName;
  size?: "sm" | "xs";
}

/** The small icon of a model capability; nothing for a capability without one. */
export function CapabilityIcon({ cap, size = "sm" }: CapabilityIconProps) {
  const Icon = Object.hasOwn(ICONS, cap) ? ICONS[cap] : undefined;
  if (!Icon) return null;
  return (
    <Icon
      data-capability={cap}
      aria-label={cap}
      className={cn("shrink-0 text-(--tarnix-text-tertiary)", size === "xs" ? "size-3" : "size-3.5")}
    />
  );
}
