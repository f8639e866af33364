// Placeholder: the badge is being written.
export interface ImportedShareBadgeProps {
  /** When the conversation was imported (ms); unknown when absent. */
  importedAt?: number;
}

export function ImportedShareBadge(_props: ImportedShareBadgeProps) {
  return null;
}
