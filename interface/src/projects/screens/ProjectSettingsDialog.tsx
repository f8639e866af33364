// Placeholder: the dialog is being written.
export interface ProjectSettingsDialogProps {
  /** The project shown; null closes the dialog. */
  projectId: string | null;
  onClose: () => void;
}

export function ProjectSettingsDialog(_props: ProjectSettingsDialogProps) {
  return null;
}
