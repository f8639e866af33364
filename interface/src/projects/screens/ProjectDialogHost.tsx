import { create } from "zustand";
import { ProjectCreateDialog, type ProjectCreateDialogProps } from "./ProjectCreateDialog";

type CreatePresets = Pick<ProjectCreateDialogProps, "presetMode" | "presetFolder" | "presetName">;

/** The create dialog asked for from outside the sidebar; each request opens a fresh dialog. */
const useCreateRequest = create<{ request: (CreatePresets & { key: number }) | null }>(() => ({ request: null }));
let requests = 0;

/** Opens the create dialog with these presets (none: the chooser). */
export function openCreateProjectDialog(presets: CreatePresets = {}): void {
  useCreateRequest.setState({ request: { ...presets, key: ++requests } });
}

/** The composer's promote hint: the create dialog on the existing folder, with its name. */
export function openProjectDialog(options: { mode: "existing-folder"; workspacePath: string; name: string }): void {
  openCreateProjectDialog({ presetMode: "existing", presetFolder: options.workspacePath, presetName: options.name });
}

/** Where the requested create dialog is shown; the frame renders it once. */
export function ProjectDialogHost() {
  const request = useCreateRequest((s) => s.request);
  if (!request) return null;
  const { key, ...presets } = request;
  return (
    <ProjectCreateDialog
      key={key}
      open
      onClose={() => useCreateRequest.setState((s) => (s.request?.key === key ? { request: null } : s))}
      {...presets}
    />
  );
}
