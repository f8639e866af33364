import { closeCreateDialogRequest, useCreateDialogRequest } from "./createDialogRequests";
import { ProjectCreateDialog } from "./ProjectCreateDialog";

/** Where a requested create dialog is shown; the frame renders it once. */
export function ProjectDialogHost() {
  const request = useCreateDialogRequest((s) => s.request);
  if (!request) return null;
  const { key, ...presets } = request;
  return <ProjectCreateDialog key={key} open onClose={() => closeCreateDialogRequest(key)} {...presets} />;
}
