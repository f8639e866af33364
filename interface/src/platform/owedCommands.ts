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

/** What the system's open dialog is asked for. */
export interface OpenDialogOptions {
  multiple: boolean;
  directory: boolean;
  title?: string;
  defaultPath?: string;
}

export interface DialogFilter {
  name: string;
  /** Without the dot. */
  extensions: string[];
}

/** What the system's save dialog is asked for. */
export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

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
  "plugin:window|set_title": { args: { label: string; value: string }; result: null };
  "plugin:dialog|open": { args: { options: OpenDialogOptions }; result: unknown };
  "plugin:dialog|save": { args: { options: SaveDialogOptions }; result: string | null };
  "plugin:clipboard-manager|write_text": { args: { text: string }; result: null };
  "plugin:clipboard-manager|read_text": { args: Record<string, never>; result: string };
  "plugin:notification|is_permission_granted": { args: Record<string, never>; result: boolean };
  "plugin:notification|request_permission": { args: Record<string, never>; result: "granted" | "denied" };
  "plugin:notification|notify": { args: { options: { title: string; body?: string } }; result: null };
  "plugin:global-shortcut|register": { args: { shortcuts: string[] }; result: null };
  "plugin:global-shortcut|unregister": { args: { shortcuts: string[] }; result: null };
  "plugin:process|exit": { args: { code?: number }; result: null };
  "plugin:process|restart": { args: Record<string, never>; result: null };
}

export type OwedCommandName = keyof OwedCommandMap;

/** Every owed command with the part that brings it. */
export const OWED_COMMANDS: Readonly<Record<OwedCommandName, { owner: string }>> = {
  "hide_screen_border": { owner: "computerUse" },
  "get_active_window": { owner: "computerUse" },
  "activate_app": { owner: "computerUse" },
  "plugin:window|set_title": { owner: "frameworkPlugins" },
  "plugin:dialog|open": { owner: "frameworkPlugins" },
  "plugin:dialog|save": { owner: "frameworkPlugins" },
  "plugin:clipboard-manager|write_text": { owner: "frameworkPlugins" },
  "plugin:clipboard-manager|read_text": { owner: "frameworkPlugins" },
  "plugin:notification|is_permission_granted": { owner: "frameworkPlugins" },
  "plugin:notification|request_permission": { owner: "frameworkPlugins" },
  "plugin:notification|notify": { owner: "frameworkPlugins" },
  "plugin:global-shortcut|register": { owner: "frameworkPlugins" },
  "plugin:global-shortcut|unregister": { owner: "frameworkPlugins" },
  "plugin:process|exit": { owner: "frameworkPlugins" },
  "plugin:process|restart": { owner: "frameworkPlugins" },
};

/** The owed commands, camelCase as the generated client names its own: owed.activateApp({ appName }). */
export const owed = {
  hideScreenBorder: () => invoke<OwedCommandMap["hide_screen_border"]["result"]>("hide_screen_border"),
  getActiveWindow: () => invoke<OwedCommandMap["get_active_window"]["result"]>("get_active_window"),
  activateApp: (args: OwedCommandMap["activate_app"]["args"]) =>
    invoke<OwedCommandMap["activate_app"]["result"]>("activate_app", args),
  windowSetTitle: (args: OwedCommandMap["plugin:window|set_title"]["args"]) =>
    invoke<OwedCommandMap["plugin:window|set_title"]["result"]>("plugin:window|set_title", args),
  dialogOpen: (args: OwedCommandMap["plugin:dialog|open"]["args"]) =>
    invoke<OwedCommandMap["plugin:dialog|open"]["result"]>("plugin:dialog|open", args),
  dialogSave: (args: OwedCommandMap["plugin:dialog|save"]["args"]) =>
    invoke<OwedCommandMap["plugin:dialog|save"]["result"]>("plugin:dialog|save", args),
  clipboardWriteText: (args: OwedCommandMap["plugin:clipboard-manager|write_text"]["args"]) =>
    invoke<OwedCommandMap["plugin:clipboard-manager|write_text"]["result"]>("plugin:clipboard-manager|write_text", args),
  clipboardReadText: () =>
    invoke<OwedCommandMap["plugin:clipboard-manager|read_text"]["result"]>("plugin:clipboard-manager|read_text"),
  notificationIsPermissionGranted: () =>
    invoke<OwedCommandMap["plugin:notification|is_permission_granted"]["result"]>("plugin:notification|is_permission_granted"),
  notificationRequestPermission: () =>
    invoke<OwedCommandMap["plugin:notification|request_permission"]["result"]>("plugin:notification|request_permission"),
  notificationNotify: (args: OwedCommandMap["plugin:notification|notify"]["args"]) =>
    invoke<OwedCommandMap["plugin:notification|notify"]["result"]>("plugin:notification|notify", args),
  globalShortcutRegister: (args: OwedCommandMap["plugin:global-shortcut|register"]["args"]) =>
    invoke<OwedCommandMap["plugin:global-shortcut|register"]["result"]>("plugin:global-shortcut|register", args),
  globalShortcutUnregister: (args: OwedCommandMap["plugin:global-shortcut|unregister"]["args"]) =>
    invoke<OwedCommandMap["plugin:global-shortcut|unregister"]["result"]>("plugin:global-shortcut|unregister", args),
  processExit: (args: OwedCommandMap["plugin:process|exit"]["args"]) =>
    invoke<OwedCommandMap["plugin:process|exit"]["result"]>("plugin:process|exit", args),
  processRestart: (args: OwedCommandMap["plugin:process|restart"]["args"]) =>
    invoke<OwedCommandMap["plugin:process|restart"]["result"]>("plugin:process|restart", args),
};
