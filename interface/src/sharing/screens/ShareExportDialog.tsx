// Placeholder: the dialog is being written.
export interface ShareExportDialogProps {
  conversationId: string;
  defaultFileName: string;
  onClose: () => void;
}

export function ShareExportDialog(_props: ShareExportDialogProps) {
  return null;
}
