import type { MouseEvent } from "react";
import { cn } from "../../base/utils";

export type SwitchSize = "sm" | "md" | "lg";

export interface SwitchProps {
  checked: boolean;
  /** Called without a value: the caller flips its own. */
  onChange: () => void;
  size?: SwitchSize;
  disabled?: boolean;
  className?: string;
  /** The switch's accessible name, where no label element names it. */
  label?: string;
}

const TRACK: Record<SwitchSize, string> = { sm: "h-4 w-7", md: "h-5 w-9", lg: "h-6 w-10" };
const THUMB: Record<SwitchSize, string> = { sm: "size-3", md: "size-3.5", lg: "size-5" };
const OFF = "left-0.5";
const ON: Record<SwitchSize, string> = { sm: "left-3.5", md: "left-4.5", lg: "left-4" };

export function Switch({ checked, onChange, size = "sm", disabled = false, className, label }: SwitchProps) {
  const onClick = (event: MouseEvent<HTMLButtonElement>) => {
    event.stopPropagation();
    if (!disabled) onChange();
  };
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      data-size={size}
      onClick={onClick}
      className={cn(
        "relative inline-block shrink-0 rounded-full transition-colors",
        TRACK[size],
        checked ? "bg-(--tarnix-clay)" : "bg-(--tarnix-bg-pressed)",
        disabled ? "cursor-not-allowed opacity-50" : "cursor-pointer",
        className,
      )}
    >
      <span
        data-slot="switch-thumb"
        className={cn(
          "absolute top-0.5 rounded-full bg-white shadow-sm transition-all",
          THUMB[size],
          checked ? ON[size] : OFF,
        )}
      />
    </button>
  );
}
