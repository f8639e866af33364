/**
 * Host commands the interface already calls although the host does not have
 * them yet: each belongs to a part this build does not include (its owner, a
 * key of UNBUILT_SUBSYSTEMS in base/unbuilt.ts, which the command contract
 * test holds it to). Until that part lands the host answers every one
 * of them with "Command … not found", and each caller copes with that. When
 * the part lands, its commands move into the host's declarations and leave
 * this list; the command contract test fails while a name is in both.
 */

import { invoke } from "./bridge";

/** The frontmost window of the desktop; any field may be missing from an older host. */
export interface ActiveWindow {
  app_name?: unknown;
  window_title?: unknown;
  bundle_id?: unknown;
}

export interface OwedCommandMap {
  "hide_screen_border": { args: Record<string, never>; result: null };
  "get_active_window": { args: Record<string, never>; result: ActiveWindow | null };
  "activate_app": { args: { appName: string }; result: unknown };
  "capture_screen": { args: Record<string, never>; result: unknown };
}

export type OwedCommandName = keyof OwedCommandMap;

/** Every owed command with the part that brings it. */
export const OWED_COMMANDS: Readonly<Record<OwedCommandName, { owner: string }>> = {
  "hide_screen_border": { owner: "computerUse" },
  "get_active_window": { owner: "computerUse" },
  "activate_app": { owner: "computerUse" },
  "capture_screen": { owner: "computerUse" },
};

/** The owed commands, camelCase as the generated client names its own: owed.activateApp({ appName }). */
export const owed = {
  hideScreenBorder: () => invoke<OwedCommandMap["hide_screen_border"]["result"]>("hide_screen_border"),
  getActiveWindow: () => invoke<OwedCommandMap["get_active_window"]["result"]>("get_active_window"),
  activateApp: (args: OwedCommandMap["activate_app"]["args"]) =>
    invoke<OwedCommandMap["activate_app"]["result"]>("activate_app", args),
  captureScreen: () => invoke<OwedCommandMap["capture_screen"]["result"]>("capture_screen", {}),
};
