import type { ComponentProps } from "react";
import { cn } from "../../base/utils";

const SIZES = {
  sm: "size-6",
  md: "size-7",
} as const;

export interface IconButtonProps extends Omit<ComponentProps<"button">, "aria-label" | "title" | "children"> {
  /** The button's accessible name, also its tooltip. */
  label: string;
  /** The icon (hidden from assistive technology by its caller). */
  children: ComponentProps<"button">["children"];
  size?: keyof typeof SIZES;
}

/** A square button showing only an icon, named by its label. */
export function IconButton({ label, size = "md", className, type = "button", children, ...rest }: IconButtonProps) {
  return (
    <button
      type={type}
      title={label}
      aria-label={label}
      className={cn("flex items-center justify-center rounded-md hover:bg-(--tarnix-bg-hover)", SIZES[size], className)}
      {...rest}
    >
      {children}
    </button>
  );
}
