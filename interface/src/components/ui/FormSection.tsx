import type { ReactNode } from "react";

export interface FormSectionProps {
  title?: string;
  children: ReactNode;
}

export function FormSection({ title, children }: FormSectionProps) {
  return (
    <section className="flex flex-col gap-3">
      {title !== undefined && (
        <h3 className="m-0 text-[11px] font-medium tracking-wider text-(--tarnix-text-muted) uppercase">{title}</h3>
      )}
      {children}
    </section>
  );
}
