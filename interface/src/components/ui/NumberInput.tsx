import { inputBoxClass } from "./TextInput";

export interface NumberInputProps {
  value: number;
  onChange: (value: number) => void;
  min?: number;
  max?: number;
}

/** Reports the typed number; an empty field, a non-number or zero reports `min`. Bounds are not enforced. */
export function NumberInput({ value, onChange, min, max }: NumberInputProps) {
  return (
    <input
      type="number"
      value={value}
      min={min}
      max={max}
      onChange={(event) => {
        const text = event.target.value;
        const typed = Number(text);
        onChange(text.trim() === "" || Number.isNaN(typed) || typed === 0 ? (min ?? 0) : typed);
      }}
      className={inputBoxClass}
    />
  );
}
