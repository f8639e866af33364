// Requests to show the create dialog from outside the sidebar (the composer's
// promote hint, for one); the frame's ProjectDialogHost shows them. Kept apart
// from the dialog so that asking for it loads nothing of the dialog itself.

import { create } from "zustand";

export interface CreateDialogPresets {
  presetMode?: "scratch" | "existing";
  presetFolder?: string;
  presetName?: string;
}

/** The dialog asked for; each request opens a fresh dialog. */
export const useCreateDialogRequest = create<{ request: (CreateDialogPresets & { key: number }) | null }>(() => ({
  request: null,
}));
let requests = 0;

/** Opens the create dialog with these presets (none: the chooser). */
export function openCreateProjectDialog(presets: CreateDialogPresets = {}): void {
  useCreateDialogRequest.setState({ request: { ...presets, key: ++requests } });
}

/** The composer's promote hint: the create dialog on the existing folder, with its name. */
export function openProjectDialog(options: { mode: "existing-folder"; workspacePath: string; name: string }): void {
  openCreateProjectDialog({ presetMode: "existing", presetFolder: options.workspacePath, presetName: options.name });
}

/** Closes the dialog of this request (a newer request stays). */
export function closeCreateDialogRequest(key: number): void {
  useCreateDialogRequest.setState((s) => (s.request?.key === key ? { request: null } : s));
}
