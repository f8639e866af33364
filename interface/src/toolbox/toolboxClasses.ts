// Class names shared by the toolbox's dialogs and panes.

const buttonClass =
  "inline-flex items-center justify-center gap-1.5 rounded-lg px-4 py-2 text-sm transition-colors disabled:cursor-not-allowed disabled:opacity-50";
export const primaryButtonClass = `${buttonClass} bg-(--tarnix-clay) font-medium text-white hover:bg-(--tarnix-clay-hover)`;
export const secondaryButtonClass = `${buttonClass} text-(--tarnix-text-secondary) hover:bg-(--tarnix-bg-muted)`;
export const fieldLabelClass = "mb-1 block text-xs font-medium text-(--tarnix-text-secondary)";
export const textAreaClass =
  "w-full resize-y rounded-lg border border-(--tarnix-border) bg-(--tarnix-bg-base) px-3 py-1.5 font-mono text-[12px] text-(--tarnix-text-primary) outline-none placeholder:text-(--placeholder-foreground) focus:border-(--tarnix-clay-50)";
