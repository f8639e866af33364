// Placeholder: the dialog is being written.
export interface ProjectCreateDialogProps {
  open: boolean;
  onClose: () => void;
  /** Opens on this mode instead of the chooser. */
  presetMode?: "scratch" | "existing";
  presetFolder?: string;
  presetName?: string;
}

export function ProjectCreateDialog(_props: ProjectCreateDialogProps) {
  return null;
}
