import { cn } from "../../base/utils";

export interface TextInputProps {
  value: string;
  onChange: (value: string) => void;
  type?: string;
  placeholder?: string;
  mono?: boolean;
}

export const inputBoxClass =
  "w-full rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-base) px-3 py-1.5 text-[13px] text-(--tarnix-text-primary) outline-none placeholder:text-(--placeholder-foreground) focus:border-(--tarnix-clay-50)";

export function TextInput({ value, onChange, type = "text", placeholder, mono = false }: TextInputProps) {
  return (
    <input
      type={type}
      value={value}
      placeholder={placeholder}
      onChange={(event) => onChange(event.target.value)}
      className={cn(inputBoxClass, mono && "font-mono")}
    />
  );
}
