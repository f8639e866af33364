import { cn } from "../../base/utils";

export interface SelectOption<T extends string> {
  id: T;
  label: string;
}

export interface SelectProps<T extends string> {
  value: T;
  options: ReadonlyArray<SelectOption<T>>;
  onChange: (value: T) => void;
  /** The accessible name, when no visible label is tied to the field. */
  label?: string;
  /** A `data-slot` name, for tests and styling hooks. */
  slot?: string;
  /** A compact field that sits at the end of a settings row, instead of a full-width one. */
  inline?: boolean;
}

/** A native drop-down of fixed choices. */
export function Select<T extends string>({ value, options, onChange, label, slot, inline = false }: SelectProps<T>) {
  return (
    <select
      aria-label={label}
      data-slot={slot}
      value={value}
      onChange={(event) => onChange(event.target.value as T)}
      className={cn(
        "rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-base) text-(--tarnix-text-primary) outline-none focus:border-(--tarnix-clay)",
        inline ? "h-8 px-2 text-sm" : "w-full px-2 py-1.5 text-[13px]",
      )}
    >
      {options.map((option) => (
        <option key={option.id} value={option.id}>
          {option.label}
        </option>
      ))}
    </select>
  );
}
