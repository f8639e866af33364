// Written by scripts/write-host-commands from the host's command and event declarations (src/app/command_table.cpp); do not edit.
import { invoke } from "../bridge";
import { hostEvent, pageEvent } from "../eventClient";

export interface HostCommandMap {
  "greet": { args: { name: string }; result: string };
  "allow_fs_path": { args: { path: string; recursive: boolean }; result: null };
  "window_show": { args: Record<string, never>; result: null };
  "window_hide": { args: Record<string, never>; result: null };
  "app_exit": { args: Record<string, never>; result: null };
  "close_request_handled": { args: Record<string, never>; result: null };
  "update_tray_menu": { args: { imChannels: { platform: string; label: string; sessions: number }[]; triggerCount: number }; result: null };
  "update_tray_notice_count": { args: { count: number }; result: null };
  "run_shell_command": { args: { command: string; cwd?: string; background?: boolean; timeout?: number; sandboxEnabled?: boolean; extraWritablePaths?: string[]; networkIsolation?: boolean; cancelId?: string }; result: { stdout: string; stderr: string; code: number } };
  "run_argv_command": { args: { program: string; args: string[]; cwd?: string; timeout?: number; sandboxEnabled?: boolean; extraWritablePaths?: string[]; networkIsolation?: boolean; cancelId?: string }; result: { stdout: string; stderr: string; code: number } };
  "run_shell_command_streaming": { args: { command: string; cwd?: string; timeout?: number; eventId: string; sandboxEnabled?: boolean; extraWritablePaths?: string[]; networkIsolation?: boolean; cancelId?: string }; result: { stdout: string; stderr: string; code: number } };
  "cancel_shell_command": { args: { cancelId: string }; result: boolean };
  "secret_get": { args: { key: string }; result: string | null };
  "secret_set": { args: { key: string; value: string }; result: null };
  "secret_delete": { args: { key: string }; result: null };
  "secret_has": { args: { key: string }; result: boolean };
  "secret_list": { args: Record<string, never>; result: string[] };
  "secret_failed_keys": { args: Record<string, never>; result: string[] };
  "secret_clear_all": { args: { knownKeys: string[] }; result: null };
  "kept_record_set": { args: { name: string; value: string }; result: null };
  "kept_record_remove": { args: { name: string }; result: null };
  "start_network_proxy": { args: { whitelist: string[]; allowPrivateNetworks: boolean }; result: number };
  "update_network_whitelist": { args: { whitelist: string[]; allowPrivateNetworks: boolean }; result: null };
  "get_network_proxy_port": { args: Record<string, never>; result: number | null };
  "atomic_write_text": { args: { path: string; content: string; userFile?: boolean }; result: null };
  "atomic_write_with_backup": { args: { path: string; content: string }; result: { wrote: boolean; backup_path: string | null } };
  "restore_from_backup": { args: { target: string; backup: string }; result: null };
  "cleanup_old_backups": { args: { dir: string; ttlHours: number }; result: number };
  "delete_conversation_files": { args: { conversationId: string }; result: null };
  "move_conversation_files": { args: { fromId: string; toId: string }; result: null };
  "remove_checkpoint": { args: { conversationId: string }; result: null };
  "remove_index_backup": { args: { name: string }; result: null };
  "append_message_lines": { args: { conversationId: string; lines: string[] }; result: null };
  "replace_message_line": { args: { conversationId: string; messageId: string; line: string; last?: boolean }; result: "replaced" | "appended" };
  "remove_message_lines": { args: { conversationId: string; messageIds: string[] }; result: number };
  "remove_diagnostic_probe": { args: { path: string }; result: null };
  "mcp_spawn": { args: { id: string; command: string; args: string[]; env: Record<string, string> }; result: null };
  "mcp_write": { args: { id: string; message: string }; result: null };
  "mcp_kill": { args: { id: string }; result: null };
  "get_env_vars": { args: { names: string[] }; result: Record<string, string> };
  "plugin:event|listen": { args: { event: string }; result: number };
  "plugin:event|unlisten": { args: { event: string; eventId: number }; result: null };
  "plugin:event|emit": { args: { event: string; payload?: unknown }; result: null };
  "plugin:event|emit_to": { args: { target: string; event: string; payload?: unknown }; result: null };
  "plugin:path|resolve_directory": { args: { directory: string; path?: string }; result: string };
  "plugin:path|resolve": { args: { paths: string[] }; result: string };
  "plugin:fs|exists": { args: { path: string }; result: boolean };
  "plugin:fs|stat": { args: { path: string }; result: { size: number; mtime: number | null; atime: number | null; birthtime: number | null; isFile: boolean; isDirectory: boolean; isSymlink: boolean; readonly: boolean; mode: number } };
  "plugin:fs|lstat": { args: { path: string }; result: { size: number; mtime: number | null; atime: number | null; birthtime: number | null; isFile: boolean; isDirectory: boolean; isSymlink: boolean; readonly: boolean; mode: number } };
  "plugin:fs|real_path": { args: { path: string }; result: string };
  "plugin:fs|read_file": { args: { path: string }; result: Uint8Array };
  "plugin:fs|read_text_file": { args: { path: string }; result: string };
  "plugin:fs|write_text_file": { args: { path: string; data: string; options?: { append?: boolean; create?: boolean } }; result: null };
  "plugin:fs|write_file": { args: { path: string; data: Uint8Array; mode?: number }; result: null };
  "plugin:fs|read_dir": { args: { path: string }; result: { name: string; isDirectory: boolean; isFile: boolean; isSymlink: boolean }[] };
  "plugin:fs|read_dir_files": { args: { path: string; names: string[]; maxBytes: number; from?: number }; result: { entries: { name: string; files: ({ text: string } | { error: string })[] }[]; next: number | null } };
  "plugin:fs|mkdir": { args: { path: string; options?: { recursive?: boolean } }; result: null };
  "plugin:fs|remove": { args: { path: string; options?: { recursive?: boolean } }; result: null };
  "plugin:fs|rename": { args: { oldPath: string; newPath: string }; result: null };
  "plugin:fs|copy_file": { args: { fromPath: string; toPath: string }; result: null };
  "plugin:http|fetch_read_body": { args: { rid: number }; result: Uint8Array };
  "plugin:http|fetch_cancel": { args: { rid: number }; result: null };
  "plugin:http|fetch_cancel_body": { args: { rid: number }; result: null };
  "plugin:http|fetch_start": { args: { clientConfig: { method: string; url: string; headers?: [string, string][]; data?: Uint8Array | null; maxRedirections?: number | null; connectTimeout?: number | null; addressPolicy?: { allowPrivateNetworks: boolean } | null }; key: string }; result: Uint8Array };
  "plugin:http|fetch_abort": { args: { key: string }; result: null };
  "plugin:opener|open_url": { args: { url: string; with?: string }; result: null };
  "plugin:opener|open_path": { args: { path: string; with?: string }; result: null };
  "plugin:opener|reveal_item_in_dir": { args: { paths: string[] }; result: null };
  "plugin:shell|open": { args: { path: string; with?: string }; result: null };
  "plugin:shell|execute": { args: { program: string }; result: unknown };
  "plugin:shell|spawn": { args: { program: string }; result: number };
  "plugin:shell|kill": { args: { pid: number }; result: null };
  "plugin:shell|stdin_write": { args: { pid: number }; result: null };
  "plugin:notification|notify": { args: { options: { title: string; body?: string | null; icon?: string | null } }; result: null };
  "plugin:notification|is_permission_granted": { args: Record<string, never>; result: boolean };
  "plugin:notification|permission_state": { args: Record<string, never>; result: string };
  "plugin:notification|request_permission": { args: Record<string, never>; result: string };
  "plugin:notification|batch": { args: Record<string, never>; result: unknown };
  "plugin:notification|cancel": { args: Record<string, never>; result: unknown };
  "plugin:notification|check_permissions": { args: Record<string, never>; result: unknown };
  "plugin:notification|create_channel": { args: Record<string, never>; result: unknown };
  "plugin:notification|delete_channel": { args: Record<string, never>; result: unknown };
  "plugin:notification|get_active": { args: Record<string, never>; result: unknown };
  "plugin:notification|get_pending": { args: Record<string, never>; result: unknown };
  "plugin:notification|list_channels": { args: Record<string, never>; result: unknown };
  "plugin:notification|register_action_types": { args: Record<string, never>; result: unknown };
  "plugin:notification|register_listener": { args: Record<string, never>; result: unknown };
  "plugin:notification|remove_active": { args: Record<string, never>; result: unknown };
  "plugin:notification|show": { args: Record<string, never>; result: unknown };
  "plugin:clipboard-manager|read_text": { args: Record<string, never>; result: string };
  "plugin:clipboard-manager|write_text": { args: { label?: string; text: string }; result: null };
  "plugin:global-shortcut|register": { args: { shortcuts: string[] }; result: null };
  "plugin:global-shortcut|unregister": { args: { shortcuts: string[] }; result: null };
  "plugin:global-shortcut|is_registered": { args: { shortcut: string }; result: boolean };
  "plugin:process|exit": { args: { code?: number }; result: null };
  "plugin:process|restart": { args: Record<string, never>; result: null };
  "plugin:updater|check": { args: Record<string, never>; result: null };
  "plugin:updater|download": { args: Record<string, never>; result: null };
  "plugin:updater|download_and_install": { args: Record<string, never>; result: null };
  "plugin:updater|install": { args: Record<string, never>; result: null };
  "plugin:dialog|open": { args: { options?: { multiple?: boolean; directory?: boolean; title?: string | null; defaultPath?: string | null; filters?: { name: string; extensions: string[] }[] } }; result: string | string[] | null };
  "plugin:dialog|save": { args: { options?: { title?: string | null; defaultPath?: string | null; filters?: { name: string; extensions: string[] }[] } }; result: string | null };
  "plugin:dialog|message": { args: { message: string; title?: string; kind?: "info" | "warning" | "error"; okLabel?: string }; result: boolean };
  "plugin:window|title": { args: { label?: string }; result: string };
  "plugin:window|set_title": { args: { label?: string; value: string }; result: null };
  "plugin:window|show": { args: { label?: string }; result: null };
  "plugin:window|hide": { args: { label?: string }; result: null };
  "plugin:window|close": { args: { label?: string }; result: null };
  "plugin:window|internal_toggle_maximize": { args: { label?: string }; result: null };
  "plugin:window|start_dragging": { args: { label?: string }; result: null };
  "plugin:window|is_visible": { args: { label?: string }; result: boolean };
  "plugin:window|is_focused": { args: { label?: string }; result: boolean };
  "plugin:window|is_minimized": { args: { label?: string }; result: boolean };
  "plugin:window|is_maximized": { args: { label?: string }; result: boolean };
  "plugin:window|is_fullscreen": { args: { label?: string }; result: boolean };
  "plugin:window|is_resizable": { args: { label?: string }; result: boolean };
  "plugin:window|is_decorated": { args: { label?: string }; result: boolean };
  "plugin:window|is_closable": { args: { label?: string }; result: boolean };
  "plugin:window|is_maximizable": { args: { label?: string }; result: boolean };
  "plugin:window|is_minimizable": { args: { label?: string }; result: boolean };
  "plugin:window|is_enabled": { args: { label?: string }; result: boolean };
  "plugin:window|is_always_on_top": { args: { label?: string }; result: boolean };
  "plugin:window|inner_size": { args: { label?: string }; result: { width: number; height: number } };
  "plugin:window|outer_size": { args: { label?: string }; result: { width: number; height: number } };
  "plugin:window|inner_position": { args: { label?: string }; result: { x: number; y: number } };
  "plugin:window|outer_position": { args: { label?: string }; result: { x: number; y: number } };
  "plugin:window|scale_factor": { args: { label?: string }; result: number };
  "plugin:window|set_size": { args: { label?: string; value: { width: number; height: number } }; result: null };
  "plugin:window|set_position": { args: { label?: string; value: { x: number; y: number } }; result: null };
  "plugin:window|current_monitor": { args: { label?: string }; result: { name: string | null; size: { width: number; height: number }; position: { x: number; y: number }; scaleFactor: number } | null };
  "plugin:window|primary_monitor": { args: { label?: string }; result: { name: string | null; size: { width: number; height: number }; position: { x: number; y: number }; scaleFactor: number } | null };
  "plugin:window|available_monitors": { args: { label?: string }; result: { name: string | null; size: { width: number; height: number }; position: { x: number; y: number }; scaleFactor: number }[] };
  "plugin:window|cursor_position": { args: { label?: string }; result: { x: number; y: number } };
  "plugin:window|theme": { args: { label?: string }; result: "light" | "dark" | null };
  "plugin:window|monitor_from_point": { args: { label?: string; x: number; y: number }; result: { name: string | null; size: { width: number; height: number }; position: { x: number; y: number }; scaleFactor: number } | null };
  "plugin:window|get_all_windows": { args: Record<string, never>; result: string[] };
  "plugin:window|activity_name": { args: Record<string, never>; result: null };
  "plugin:window|scene_identifier": { args: Record<string, never>; result: null };
  "plugin:window|set_badge_count": { args: { label?: string; value?: number }; result: null };
  "plugin:webview|get_all_webviews": { args: Record<string, never>; result: { label: string; windowLabel: string }[] };
  "plugin:webview|webview_size": { args: { label?: string }; result: { width: number; height: number } };
  "plugin:webview|webview_position": { args: { label?: string }; result: { x: number; y: number } };
  "plugin:webview|webview_show": { args: { label?: string }; result: null };
  "plugin:webview|webview_hide": { args: { label?: string }; result: null };
  "plugin:webview|internal_toggle_devtools": { args: { label?: string }; result: null };
  "plugin:app|name": { args: Record<string, never>; result: string };
  "plugin:app|version": { args: Record<string, never>; result: string };
  "plugin:app|identifier": { args: Record<string, never>; result: string };
  "plugin:app|quenor_version": { args: Record<string, never>; result: string };
  "plugin:app|bundle_type": { args: Record<string, never>; result: string | null };
  "plugin:app|supports_multiple_windows": { args: Record<string, never>; result: boolean };
  "plugin:app|register_listener": { args: Record<string, never>; result: null };
  "plugin:app|remove_listener": { args: Record<string, never>; result: null };
  "plugin:menu|append": { args: Record<string, never>; result: null };
  "plugin:menu|create_default": { args: Record<string, never>; result: null };
  "plugin:menu|get": { args: Record<string, never>; result: null };
  "plugin:menu|insert": { args: Record<string, never>; result: null };
  "plugin:menu|is_checked": { args: Record<string, never>; result: null };
  "plugin:menu|is_enabled": { args: Record<string, never>; result: null };
  "plugin:menu|items": { args: Record<string, never>; result: null };
  "plugin:menu|new": { args: Record<string, never>; result: null };
  "plugin:menu|popup": { args: Record<string, never>; result: null };
  "plugin:menu|prepend": { args: Record<string, never>; result: null };
  "plugin:menu|remove": { args: Record<string, never>; result: null };
  "plugin:menu|remove_at": { args: Record<string, never>; result: null };
  "plugin:menu|set_accelerator": { args: Record<string, never>; result: null };
  "plugin:menu|set_as_app_menu": { args: Record<string, never>; result: null };
  "plugin:menu|set_as_help_menu_for_nsapp": { args: Record<string, never>; result: null };
  "plugin:menu|set_as_window_menu": { args: Record<string, never>; result: null };
  "plugin:menu|set_as_windows_menu_for_nsapp": { args: Record<string, never>; result: null };
  "plugin:menu|set_checked": { args: Record<string, never>; result: null };
  "plugin:menu|set_enabled": { args: Record<string, never>; result: null };
  "plugin:menu|set_icon": { args: Record<string, never>; result: null };
  "plugin:menu|set_text": { args: Record<string, never>; result: null };
  "plugin:menu|text": { args: Record<string, never>; result: null };
  "plugin:tray|new": { args: Record<string, never>; result: null };
  "plugin:tray|remove_by_id": { args: Record<string, never>; result: null };
  "plugin:tray|set_icon": { args: Record<string, never>; result: null };
  "plugin:tray|set_icon_as_template": { args: Record<string, never>; result: null };
  "plugin:tray|set_icon_with_as_template": { args: Record<string, never>; result: null };
  "plugin:tray|set_menu": { args: Record<string, never>; result: null };
  "plugin:tray|set_show_menu_on_left_click": { args: Record<string, never>; result: null };
  "plugin:tray|set_temp_dir_path": { args: Record<string, never>; result: null };
  "plugin:tray|set_title": { args: Record<string, never>; result: null };
  "plugin:tray|set_tooltip": { args: Record<string, never>; result: null };
  "plugin:tray|set_visible": { args: Record<string, never>; result: null };
  "plugin:image|from_bytes": { args: Record<string, never>; result: null };
  "plugin:image|from_path": { args: Record<string, never>; result: null };
  "plugin:image|new": { args: Record<string, never>; result: null };
  "plugin:image|rgba": { args: Record<string, never>; result: null };
  "plugin:image|size": { args: Record<string, never>; result: null };
  "plugin:tray|get_by_id": { args: { id: string }; result: string | null };
  "plugin:resources|close": { args: { rid: unknown }; result: null };
}

export type HostCommandName = keyof HostCommandMap;

/** Every command with the windows that may call it. */
export const HOST_COMMANDS: Readonly<Record<HostCommandName, { windows: readonly string[]; mode: "sync" | "async" }>> = {
  "greet": { windows: ["main"], mode: "sync" },
  "allow_fs_path": { windows: ["main"], mode: "sync" },
  "window_show": { windows: ["main"], mode: "sync" },
  "window_hide": { windows: ["main"], mode: "sync" },
  "app_exit": { windows: ["main"], mode: "sync" },
  "close_request_handled": { windows: ["main"], mode: "sync" },
  "update_tray_menu": { windows: ["main"], mode: "sync" },
  "update_tray_notice_count": { windows: ["main"], mode: "sync" },
  "run_shell_command": { windows: ["main"], mode: "async" },
  "run_argv_command": { windows: ["main"], mode: "async" },
  "run_shell_command_streaming": { windows: ["main"], mode: "async" },
  "cancel_shell_command": { windows: ["main"], mode: "sync" },
  "secret_get": { windows: ["main"], mode: "sync" },
  "secret_set": { windows: ["main"], mode: "sync" },
  "secret_delete": { windows: ["main"], mode: "sync" },
  "secret_has": { windows: ["main"], mode: "sync" },
  "secret_list": { windows: ["main"], mode: "sync" },
  "secret_failed_keys": { windows: ["main"], mode: "sync" },
  "secret_clear_all": { windows: ["main"], mode: "sync" },
  "kept_record_set": { windows: ["main"], mode: "async" },
  "kept_record_remove": { windows: ["main"], mode: "async" },
  "start_network_proxy": { windows: ["main"], mode: "sync" },
  "update_network_whitelist": { windows: ["main"], mode: "sync" },
  "get_network_proxy_port": { windows: ["main"], mode: "sync" },
  "atomic_write_text": { windows: ["main"], mode: "async" },
  "atomic_write_with_backup": { windows: ["main"], mode: "async" },
  "restore_from_backup": { windows: ["main"], mode: "async" },
  "cleanup_old_backups": { windows: ["main"], mode: "async" },
  "delete_conversation_files": { windows: ["main"], mode: "async" },
  "move_conversation_files": { windows: ["main"], mode: "async" },
  "remove_checkpoint": { windows: ["main"], mode: "async" },
  "remove_index_backup": { windows: ["main"], mode: "async" },
  "append_message_lines": { windows: ["main"], mode: "async" },
  "replace_message_line": { windows: ["main"], mode: "async" },
  "remove_message_lines": { windows: ["main"], mode: "async" },
  "remove_diagnostic_probe": { windows: ["main"], mode: "async" },
  "mcp_spawn": { windows: ["main"], mode: "async" },
  "mcp_write": { windows: ["main"], mode: "sync" },
  "mcp_kill": { windows: ["main"], mode: "async" },
  "get_env_vars": { windows: ["main"], mode: "sync" },
  "plugin:event|listen": { windows: ["main", "pet", "cu-overlay"], mode: "sync" },
  "plugin:event|unlisten": { windows: ["main", "pet"], mode: "sync" },
  "plugin:event|emit": { windows: ["main", "pet", "cu-stop-btn"], mode: "sync" },
  "plugin:event|emit_to": { windows: ["main", "pet"], mode: "sync" },
  "plugin:path|resolve_directory": { windows: ["main", "pet"], mode: "async" },
  "plugin:path|resolve": { windows: ["main", "pet"], mode: "sync" },
  "plugin:fs|exists": { windows: ["main"], mode: "async" },
  "plugin:fs|stat": { windows: ["main", "pet"], mode: "async" },
  "plugin:fs|lstat": { windows: ["main"], mode: "async" },
  "plugin:fs|real_path": { windows: ["main"], mode: "async" },
  "plugin:fs|read_file": { windows: ["main", "pet"], mode: "async" },
  "plugin:fs|read_text_file": { windows: ["main"], mode: "async" },
  "plugin:fs|write_text_file": { windows: ["main"], mode: "async" },
  "plugin:fs|write_file": { windows: ["main"], mode: "async" },
  "plugin:fs|read_dir": { windows: ["main"], mode: "async" },
  "plugin:fs|read_dir_files": { windows: ["main"], mode: "async" },
  "plugin:fs|mkdir": { windows: ["main"], mode: "async" },
  "plugin:fs|remove": { windows: ["main"], mode: "async" },
  "plugin:fs|rename": { windows: ["main"], mode: "async" },
  "plugin:fs|copy_file": { windows: ["main"], mode: "async" },
  "plugin:http|fetch_read_body": { windows: ["main"], mode: "sync" },
  "plugin:http|fetch_cancel": { windows: ["main"], mode: "sync" },
  "plugin:http|fetch_cancel_body": { windows: ["main"], mode: "sync" },
  "plugin:http|fetch_start": { windows: ["main"], mode: "sync" },
  "plugin:http|fetch_abort": { windows: ["main"], mode: "sync" },
  "plugin:opener|open_url": { windows: ["main"], mode: "async" },
  "plugin:opener|open_path": { windows: ["main"], mode: "async" },
  "plugin:opener|reveal_item_in_dir": { windows: ["main"], mode: "async" },
  "plugin:shell|open": { windows: ["main"], mode: "async" },
  "plugin:shell|execute": { windows: ["main"], mode: "sync" },
  "plugin:shell|spawn": { windows: ["main"], mode: "sync" },
  "plugin:shell|kill": { windows: ["main"], mode: "sync" },
  "plugin:shell|stdin_write": { windows: ["main"], mode: "sync" },
  "plugin:notification|notify": { windows: ["main"], mode: "sync" },
  "plugin:notification|is_permission_granted": { windows: ["main"], mode: "sync" },
  "plugin:notification|permission_state": { windows: ["main"], mode: "sync" },
  "plugin:notification|request_permission": { windows: ["main"], mode: "sync" },
  "plugin:notification|batch": { windows: ["main"], mode: "sync" },
  "plugin:notification|cancel": { windows: ["main"], mode: "sync" },
  "plugin:notification|check_permissions": { windows: ["main"], mode: "sync" },
  "plugin:notification|create_channel": { windows: ["main"], mode: "sync" },
  "plugin:notification|delete_channel": { windows: ["main"], mode: "sync" },
  "plugin:notification|get_active": { windows: ["main"], mode: "sync" },
  "plugin:notification|get_pending": { windows: ["main"], mode: "sync" },
  "plugin:notification|list_channels": { windows: ["main"], mode: "sync" },
  "plugin:notification|register_action_types": { windows: ["main"], mode: "sync" },
  "plugin:notification|register_listener": { windows: ["main"], mode: "sync" },
  "plugin:notification|remove_active": { windows: ["main"], mode: "sync" },
  "plugin:notification|show": { windows: ["main"], mode: "sync" },
  "plugin:clipboard-manager|read_text": { windows: ["main"], mode: "sync" },
  "plugin:clipboard-manager|write_text": { windows: ["main"], mode: "sync" },
  "plugin:global-shortcut|register": { windows: ["main"], mode: "sync" },
  "plugin:global-shortcut|unregister": { windows: ["main"], mode: "sync" },
  "plugin:global-shortcut|is_registered": { windows: ["main"], mode: "sync" },
  "plugin:process|exit": { windows: ["main"], mode: "sync" },
  "plugin:process|restart": { windows: ["main"], mode: "sync" },
  "plugin:updater|check": { windows: ["main"], mode: "sync" },
  "plugin:updater|download": { windows: ["main"], mode: "sync" },
  "plugin:updater|download_and_install": { windows: ["main"], mode: "sync" },
  "plugin:updater|install": { windows: ["main"], mode: "sync" },
  "plugin:dialog|open": { windows: ["main", "pet"], mode: "sync" },
  "plugin:dialog|save": { windows: ["main", "pet"], mode: "sync" },
  "plugin:dialog|message": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|title": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|set_title": { windows: ["main"], mode: "sync" },
  "plugin:window|show": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|hide": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|close": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|internal_toggle_maximize": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|start_dragging": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_visible": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_focused": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_minimized": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_maximized": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_fullscreen": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_resizable": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_decorated": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_closable": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_maximizable": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_minimizable": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_enabled": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|is_always_on_top": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|inner_size": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|outer_size": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|inner_position": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|outer_position": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|scale_factor": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|set_size": { windows: ["pet"], mode: "sync" },
  "plugin:window|set_position": { windows: ["pet"], mode: "sync" },
  "plugin:window|current_monitor": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|primary_monitor": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|available_monitors": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|cursor_position": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|theme": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|monitor_from_point": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|get_all_windows": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|activity_name": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|scene_identifier": { windows: ["main", "pet"], mode: "sync" },
  "plugin:window|set_badge_count": { windows: ["main"], mode: "sync" },
  "plugin:webview|get_all_webviews": { windows: ["main", "pet"], mode: "sync" },
  "plugin:webview|webview_size": { windows: ["main", "pet"], mode: "sync" },
  "plugin:webview|webview_position": { windows: ["main", "pet"], mode: "sync" },
  "plugin:webview|webview_show": { windows: ["pet"], mode: "sync" },
  "plugin:webview|webview_hide": { windows: ["pet"], mode: "sync" },
  "plugin:webview|internal_toggle_devtools": { windows: ["main", "pet"], mode: "sync" },
  "plugin:app|name": { windows: ["main", "pet"], mode: "sync" },
  "plugin:app|version": { windows: ["main", "pet"], mode: "sync" },
  "plugin:app|identifier": { windows: ["main", "pet"], mode: "sync" },
  "plugin:app|quenor_version": { windows: ["main", "pet"], mode: "sync" },
  "plugin:app|bundle_type": { windows: ["main", "pet"], mode: "sync" },
  "plugin:app|supports_multiple_windows": { windows: ["main", "pet"], mode: "sync" },
  "plugin:app|register_listener": { windows: ["main", "pet"], mode: "sync" },
  "plugin:app|remove_listener": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|append": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|create_default": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|get": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|insert": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|is_checked": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|is_enabled": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|items": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|new": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|popup": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|prepend": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|remove": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|remove_at": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|set_accelerator": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|set_as_app_menu": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|set_as_help_menu_for_nsapp": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|set_as_window_menu": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|set_as_windows_menu_for_nsapp": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|set_checked": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|set_enabled": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|set_icon": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|set_text": { windows: ["main", "pet"], mode: "sync" },
  "plugin:menu|text": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|new": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|remove_by_id": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|set_icon": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|set_icon_as_template": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|set_icon_with_as_template": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|set_menu": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|set_show_menu_on_left_click": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|set_temp_dir_path": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|set_title": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|set_tooltip": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|set_visible": { windows: ["main", "pet"], mode: "sync" },
  "plugin:image|from_bytes": { windows: ["main", "pet"], mode: "sync" },
  "plugin:image|from_path": { windows: ["main", "pet"], mode: "sync" },
  "plugin:image|new": { windows: ["main", "pet"], mode: "sync" },
  "plugin:image|rgba": { windows: ["main", "pet"], mode: "sync" },
  "plugin:image|size": { windows: ["main", "pet"], mode: "sync" },
  "plugin:tray|get_by_id": { windows: ["main", "pet"], mode: "sync" },
  "plugin:resources|close": { windows: ["main", "pet"], mode: "sync" },
};

/** The program's own commands, camelCase: commands.secretGet({ key }) */
export const commands = {
  greet: (args: HostCommandMap["greet"]["args"]) => invoke<HostCommandMap["greet"]["result"]>("greet", args),
  allowFsPath: (args: HostCommandMap["allow_fs_path"]["args"]) => invoke<HostCommandMap["allow_fs_path"]["result"]>("allow_fs_path", args),
  windowShow: () => invoke<HostCommandMap["window_show"]["result"]>("window_show"),
  windowHide: () => invoke<HostCommandMap["window_hide"]["result"]>("window_hide"),
  appExit: () => invoke<HostCommandMap["app_exit"]["result"]>("app_exit"),
  closeRequestHandled: () => invoke<HostCommandMap["close_request_handled"]["result"]>("close_request_handled"),
  updateTrayMenu: (args: HostCommandMap["update_tray_menu"]["args"]) => invoke<HostCommandMap["update_tray_menu"]["result"]>("update_tray_menu", args),
  updateTrayNoticeCount: (args: HostCommandMap["update_tray_notice_count"]["args"]) => invoke<HostCommandMap["update_tray_notice_count"]["result"]>("update_tray_notice_count", args),
  runShellCommand: (args: HostCommandMap["run_shell_command"]["args"]) => invoke<HostCommandMap["run_shell_command"]["result"]>("run_shell_command", args),
  runArgvCommand: (args: HostCommandMap["run_argv_command"]["args"]) => invoke<HostCommandMap["run_argv_command"]["result"]>("run_argv_command", args),
  runShellCommandStreaming: (args: HostCommandMap["run_shell_command_streaming"]["args"]) => invoke<HostCommandMap["run_shell_command_streaming"]["result"]>("run_shell_command_streaming", args),
  cancelShellCommand: (args: HostCommandMap["cancel_shell_command"]["args"]) => invoke<HostCommandMap["cancel_shell_command"]["result"]>("cancel_shell_command", args),
  secretGet: (args: HostCommandMap["secret_get"]["args"]) => invoke<HostCommandMap["secret_get"]["result"]>("secret_get", args),
  secretSet: (args: HostCommandMap["secret_set"]["args"]) => invoke<HostCommandMap["secret_set"]["result"]>("secret_set", args),
  secretDelete: (args: HostCommandMap["secret_delete"]["args"]) => invoke<HostCommandMap["secret_delete"]["result"]>("secret_delete", args),
  secretHas: (args: HostCommandMap["secret_has"]["args"]) => invoke<HostCommandMap["secret_has"]["result"]>("secret_has", args),
  secretList: () => invoke<HostCommandMap["secret_list"]["result"]>("secret_list"),
  secretFailedKeys: () => invoke<HostCommandMap["secret_failed_keys"]["result"]>("secret_failed_keys"),
  secretClearAll: (args: HostCommandMap["secret_clear_all"]["args"]) => invoke<HostCommandMap["secret_clear_all"]["result"]>("secret_clear_all", args),
  keptRecordSet: (args: HostCommandMap["kept_record_set"]["args"]) => invoke<HostCommandMap["kept_record_set"]["result"]>("kept_record_set", args),
  keptRecordRemove: (args: HostCommandMap["kept_record_remove"]["args"]) => invoke<HostCommandMap["kept_record_remove"]["result"]>("kept_record_remove", args),
  startNetworkProxy: (args: HostCommandMap["start_network_proxy"]["args"]) => invoke<HostCommandMap["start_network_proxy"]["result"]>("start_network_proxy", args),
  updateNetworkWhitelist: (args: HostCommandMap["update_network_whitelist"]["args"]) => invoke<HostCommandMap["update_network_whitelist"]["result"]>("update_network_whitelist", args),
  getNetworkProxyPort: () => invoke<HostCommandMap["get_network_proxy_port"]["result"]>("get_network_proxy_port"),
  atomicWriteText: (args: HostCommandMap["atomic_write_text"]["args"]) => invoke<HostCommandMap["atomic_write_text"]["result"]>("atomic_write_text", args),
  atomicWriteWithBackup: (args: HostCommandMap["atomic_write_with_backup"]["args"]) => invoke<HostCommandMap["atomic_write_with_backup"]["result"]>("atomic_write_with_backup", args),
  restoreFromBackup: (args: HostCommandMap["restore_from_backup"]["args"]) => invoke<HostCommandMap["restore_from_backup"]["result"]>("restore_from_backup", args),
  cleanupOldBackups: (args: HostCommandMap["cleanup_old_backups"]["args"]) => invoke<HostCommandMap["cleanup_old_backups"]["result"]>("cleanup_old_backups", args),
  deleteConversationFiles: (args: HostCommandMap["delete_conversation_files"]["args"]) => invoke<HostCommandMap["delete_conversation_files"]["result"]>("delete_conversation_files", args),
  moveConversationFiles: (args: HostCommandMap["move_conversation_files"]["args"]) => invoke<HostCommandMap["move_conversation_files"]["result"]>("move_conversation_files", args),
  removeCheckpoint: (args: HostCommandMap["remove_checkpoint"]["args"]) => invoke<HostCommandMap["remove_checkpoint"]["result"]>("remove_checkpoint", args),
  removeIndexBackup: (args: HostCommandMap["remove_index_backup"]["args"]) => invoke<HostCommandMap["remove_index_backup"]["result"]>("remove_index_backup", args),
  appendMessageLines: (args: HostCommandMap["append_message_lines"]["args"]) => invoke<HostCommandMap["append_message_lines"]["result"]>("append_message_lines", args),
  replaceMessageLine: (args: HostCommandMap["replace_message_line"]["args"]) => invoke<HostCommandMap["replace_message_line"]["result"]>("replace_message_line", args),
  removeMessageLines: (args: HostCommandMap["remove_message_lines"]["args"]) => invoke<HostCommandMap["remove_message_lines"]["result"]>("remove_message_lines", args),
  removeDiagnosticProbe: (args: HostCommandMap["remove_diagnostic_probe"]["args"]) => invoke<HostCommandMap["remove_diagnostic_probe"]["result"]>("remove_diagnostic_probe", args),
  mcpSpawn: (args: HostCommandMap["mcp_spawn"]["args"]) => invoke<HostCommandMap["mcp_spawn"]["result"]>("mcp_spawn", args),
  mcpWrite: (args: HostCommandMap["mcp_write"]["args"]) => invoke<HostCommandMap["mcp_write"]["result"]>("mcp_write", args),
  mcpKill: (args: HostCommandMap["mcp_kill"]["args"]) => invoke<HostCommandMap["mcp_kill"]["result"]>("mcp_kill", args),
  getEnvVars: (args: HostCommandMap["get_env_vars"]["args"]) => invoke<HostCommandMap["get_env_vars"]["result"]>("get_env_vars", args),
};

/** Plugin commands grouped by plugin, camelCase: plugins.fs.readTextFile({...}), plugins.clipboardManager.… */
export const plugins = {
  event: {
    listen: (args: HostCommandMap["plugin:event|listen"]["args"]) => invoke<HostCommandMap["plugin:event|listen"]["result"]>("plugin:event|listen", args),
    unlisten: (args: HostCommandMap["plugin:event|unlisten"]["args"]) => invoke<HostCommandMap["plugin:event|unlisten"]["result"]>("plugin:event|unlisten", args),
    emit: (args: HostCommandMap["plugin:event|emit"]["args"]) => invoke<HostCommandMap["plugin:event|emit"]["result"]>("plugin:event|emit", args),
    emitTo: (args: HostCommandMap["plugin:event|emit_to"]["args"]) => invoke<HostCommandMap["plugin:event|emit_to"]["result"]>("plugin:event|emit_to", args),
  },
  path: {
    resolveDirectory: (args: HostCommandMap["plugin:path|resolve_directory"]["args"]) => invoke<HostCommandMap["plugin:path|resolve_directory"]["result"]>("plugin:path|resolve_directory", args),
    resolve: (args: HostCommandMap["plugin:path|resolve"]["args"]) => invoke<HostCommandMap["plugin:path|resolve"]["result"]>("plugin:path|resolve", args),
  },
  fs: {
    exists: (args: HostCommandMap["plugin:fs|exists"]["args"]) => invoke<HostCommandMap["plugin:fs|exists"]["result"]>("plugin:fs|exists", args),
    stat: (args: HostCommandMap["plugin:fs|stat"]["args"]) => invoke<HostCommandMap["plugin:fs|stat"]["result"]>("plugin:fs|stat", args),
    lstat: (args: HostCommandMap["plugin:fs|lstat"]["args"]) => invoke<HostCommandMap["plugin:fs|lstat"]["result"]>("plugin:fs|lstat", args),
    realPath: (args: HostCommandMap["plugin:fs|real_path"]["args"]) => invoke<HostCommandMap["plugin:fs|real_path"]["result"]>("plugin:fs|real_path", args),
    readFile: (args: HostCommandMap["plugin:fs|read_file"]["args"]) => invoke<HostCommandMap["plugin:fs|read_file"]["result"]>("plugin:fs|read_file", args),
    readTextFile: (args: HostCommandMap["plugin:fs|read_text_file"]["args"]) => invoke<HostCommandMap["plugin:fs|read_text_file"]["result"]>("plugin:fs|read_text_file", args),
    writeTextFile: (args: HostCommandMap["plugin:fs|write_text_file"]["args"]) => invoke<HostCommandMap["plugin:fs|write_text_file"]["result"]>("plugin:fs|write_text_file", args),
    writeFile: (args: HostCommandMap["plugin:fs|write_file"]["args"]) => invoke<HostCommandMap["plugin:fs|write_file"]["result"]>("plugin:fs|write_file", args),
    readDir: (args: HostCommandMap["plugin:fs|read_dir"]["args"]) => invoke<HostCommandMap["plugin:fs|read_dir"]["result"]>("plugin:fs|read_dir", args),
    readDirFiles: (args: HostCommandMap["plugin:fs|read_dir_files"]["args"]) => invoke<HostCommandMap["plugin:fs|read_dir_files"]["result"]>("plugin:fs|read_dir_files", args),
    mkdir: (args: HostCommandMap["plugin:fs|mkdir"]["args"]) => invoke<HostCommandMap["plugin:fs|mkdir"]["result"]>("plugin:fs|mkdir", args),
    remove: (args: HostCommandMap["plugin:fs|remove"]["args"]) => invoke<HostCommandMap["plugin:fs|remove"]["result"]>("plugin:fs|remove", args),
    rename: (args: HostCommandMap["plugin:fs|rename"]["args"]) => invoke<HostCommandMap["plugin:fs|rename"]["result"]>("plugin:fs|rename", args),
    copyFile: (args: HostCommandMap["plugin:fs|copy_file"]["args"]) => invoke<HostCommandMap["plugin:fs|copy_file"]["result"]>("plugin:fs|copy_file", args),
  },
  http: {
    fetchReadBody: (args: HostCommandMap["plugin:http|fetch_read_body"]["args"]) => invoke<HostCommandMap["plugin:http|fetch_read_body"]["result"]>("plugin:http|fetch_read_body", args),
    fetchCancel: (args: HostCommandMap["plugin:http|fetch_cancel"]["args"]) => invoke<HostCommandMap["plugin:http|fetch_cancel"]["result"]>("plugin:http|fetch_cancel", args),
    fetchCancelBody: (args: HostCommandMap["plugin:http|fetch_cancel_body"]["args"]) => invoke<HostCommandMap["plugin:http|fetch_cancel_body"]["result"]>("plugin:http|fetch_cancel_body", args),
    fetchStart: (args: HostCommandMap["plugin:http|fetch_start"]["args"]) => invoke<HostCommandMap["plugin:http|fetch_start"]["result"]>("plugin:http|fetch_start", args),
    fetchAbort: (args: HostCommandMap["plugin:http|fetch_abort"]["args"]) => invoke<HostCommandMap["plugin:http|fetch_abort"]["result"]>("plugin:http|fetch_abort", args),
  },
  opener: {
    openUrl: (args: HostCommandMap["plugin:opener|open_url"]["args"]) => invoke<HostCommandMap["plugin:opener|open_url"]["result"]>("plugin:opener|open_url", args),
    openPath: (args: HostCommandMap["plugin:opener|open_path"]["args"]) => invoke<HostCommandMap["plugin:opener|open_path"]["result"]>("plugin:opener|open_path", args),
    revealItemInDir: (args: HostCommandMap["plugin:opener|reveal_item_in_dir"]["args"]) => invoke<HostCommandMap["plugin:opener|reveal_item_in_dir"]["result"]>("plugin:opener|reveal_item_in_dir", args),
  },
  shell: {
    open: (args: HostCommandMap["plugin:shell|open"]["args"]) => invoke<HostCommandMap["plugin:shell|open"]["result"]>("plugin:shell|open", args),
    execute: (args: HostCommandMap["plugin:shell|execute"]["args"]) => invoke<HostCommandMap["plugin:shell|execute"]["result"]>("plugin:shell|execute", args),
    spawn: (args: HostCommandMap["plugin:shell|spawn"]["args"]) => invoke<HostCommandMap["plugin:shell|spawn"]["result"]>("plugin:shell|spawn", args),
    kill: (args: HostCommandMap["plugin:shell|kill"]["args"]) => invoke<HostCommandMap["plugin:shell|kill"]["result"]>("plugin:shell|kill", args),
    stdinWrite: (args: HostCommandMap["plugin:shell|stdin_write"]["args"]) => invoke<HostCommandMap["plugin:shell|stdin_write"]["result"]>("plugin:shell|stdin_write", args),
  },
  notification: {
    notify: (args: HostCommandMap["plugin:notification|notify"]["args"]) => invoke<HostCommandMap["plugin:notification|notify"]["result"]>("plugin:notification|notify", args),
    isPermissionGranted: () => invoke<HostCommandMap["plugin:notification|is_permission_granted"]["result"]>("plugin:notification|is_permission_granted"),
    permissionState: () => invoke<HostCommandMap["plugin:notification|permission_state"]["result"]>("plugin:notification|permission_state"),
    requestPermission: () => invoke<HostCommandMap["plugin:notification|request_permission"]["result"]>("plugin:notification|request_permission"),
    batch: () => invoke<HostCommandMap["plugin:notification|batch"]["result"]>("plugin:notification|batch"),
    cancel: () => invoke<HostCommandMap["plugin:notification|cancel"]["result"]>("plugin:notification|cancel"),
    checkPermissions: () => invoke<HostCommandMap["plugin:notification|check_permissions"]["result"]>("plugin:notification|check_permissions"),
    createChannel: () => invoke<HostCommandMap["plugin:notification|create_channel"]["result"]>("plugin:notification|create_channel"),
    deleteChannel: () => invoke<HostCommandMap["plugin:notification|delete_channel"]["result"]>("plugin:notification|delete_channel"),
    getActive: () => invoke<HostCommandMap["plugin:notification|get_active"]["result"]>("plugin:notification|get_active"),
    getPending: () => invoke<HostCommandMap["plugin:notification|get_pending"]["result"]>("plugin:notification|get_pending"),
    listChannels: () => invoke<HostCommandMap["plugin:notification|list_channels"]["result"]>("plugin:notification|list_channels"),
    registerActionTypes: () => invoke<HostCommandMap["plugin:notification|register_action_types"]["result"]>("plugin:notification|register_action_types"),
    registerListener: () => invoke<HostCommandMap["plugin:notification|register_listener"]["result"]>("plugin:notification|register_listener"),
    removeActive: () => invoke<HostCommandMap["plugin:notification|remove_active"]["result"]>("plugin:notification|remove_active"),
    show: () => invoke<HostCommandMap["plugin:notification|show"]["result"]>("plugin:notification|show"),
  },
  clipboardManager: {
    readText: () => invoke<HostCommandMap["plugin:clipboard-manager|read_text"]["result"]>("plugin:clipboard-manager|read_text"),
    writeText: (args: HostCommandMap["plugin:clipboard-manager|write_text"]["args"]) => invoke<HostCommandMap["plugin:clipboard-manager|write_text"]["result"]>("plugin:clipboard-manager|write_text", args),
  },
  globalShortcut: {
    register: (args: HostCommandMap["plugin:global-shortcut|register"]["args"]) => invoke<HostCommandMap["plugin:global-shortcut|register"]["result"]>("plugin:global-shortcut|register", args),
    unregister: (args: HostCommandMap["plugin:global-shortcut|unregister"]["args"]) => invoke<HostCommandMap["plugin:global-shortcut|unregister"]["result"]>("plugin:global-shortcut|unregister", args),
    isRegistered: (args: HostCommandMap["plugin:global-shortcut|is_registered"]["args"]) => invoke<HostCommandMap["plugin:global-shortcut|is_registered"]["result"]>("plugin:global-shortcut|is_registered", args),
  },
  process: {
    exit: (args: HostCommandMap["plugin:process|exit"]["args"]) => invoke<HostCommandMap["plugin:process|exit"]["result"]>("plugin:process|exit", args),
    restart: () => invoke<HostCommandMap["plugin:process|restart"]["result"]>("plugin:process|restart"),
  },
  updater: {
    check: () => invoke<HostCommandMap["plugin:updater|check"]["result"]>("plugin:updater|check"),
    download: () => invoke<HostCommandMap["plugin:updater|download"]["result"]>("plugin:updater|download"),
    downloadAndInstall: () => invoke<HostCommandMap["plugin:updater|download_and_install"]["result"]>("plugin:updater|download_and_install"),
    install: () => invoke<HostCommandMap["plugin:updater|install"]["result"]>("plugin:updater|install"),
  },
  dialog: {
    open: (args: HostCommandMap["plugin:dialog|open"]["args"]) => invoke<HostCommandMap["plugin:dialog|open"]["result"]>("plugin:dialog|open", args),
    save: (args: HostCommandMap["plugin:dialog|save"]["args"]) => invoke<HostCommandMap["plugin:dialog|save"]["result"]>("plugin:dialog|save", args),
    message: (args: HostCommandMap["plugin:dialog|message"]["args"]) => invoke<HostCommandMap["plugin:dialog|message"]["result"]>("plugin:dialog|message", args),
  },
  window: {
    title: (args: HostCommandMap["plugin:window|title"]["args"]) => invoke<HostCommandMap["plugin:window|title"]["result"]>("plugin:window|title", args),
    setTitle: (args: HostCommandMap["plugin:window|set_title"]["args"]) => invoke<HostCommandMap["plugin:window|set_title"]["result"]>("plugin:window|set_title", args),
    show: (args: HostCommandMap["plugin:window|show"]["args"]) => invoke<HostCommandMap["plugin:window|show"]["result"]>("plugin:window|show", args),
    hide: (args: HostCommandMap["plugin:window|hide"]["args"]) => invoke<HostCommandMap["plugin:window|hide"]["result"]>("plugin:window|hide", args),
    close: (args: HostCommandMap["plugin:window|close"]["args"]) => invoke<HostCommandMap["plugin:window|close"]["result"]>("plugin:window|close", args),
    internalToggleMaximize: (args: HostCommandMap["plugin:window|internal_toggle_maximize"]["args"]) => invoke<HostCommandMap["plugin:window|internal_toggle_maximize"]["result"]>("plugin:window|internal_toggle_maximize", args),
    startDragging: (args: HostCommandMap["plugin:window|start_dragging"]["args"]) => invoke<HostCommandMap["plugin:window|start_dragging"]["result"]>("plugin:window|start_dragging", args),
    isVisible: (args: HostCommandMap["plugin:window|is_visible"]["args"]) => invoke<HostCommandMap["plugin:window|is_visible"]["result"]>("plugin:window|is_visible", args),
    isFocused: (args: HostCommandMap["plugin:window|is_focused"]["args"]) => invoke<HostCommandMap["plugin:window|is_focused"]["result"]>("plugin:window|is_focused", args),
    isMinimized: (args: HostCommandMap["plugin:window|is_minimized"]["args"]) => invoke<HostCommandMap["plugin:window|is_minimized"]["result"]>("plugin:window|is_minimized", args),
    isMaximized: (args: HostCommandMap["plugin:window|is_maximized"]["args"]) => invoke<HostCommandMap["plugin:window|is_maximized"]["result"]>("plugin:window|is_maximized", args),
    isFullscreen: (args: HostCommandMap["plugin:window|is_fullscreen"]["args"]) => invoke<HostCommandMap["plugin:window|is_fullscreen"]["result"]>("plugin:window|is_fullscreen", args),
    isResizable: (args: HostCommandMap["plugin:window|is_resizable"]["args"]) => invoke<HostCommandMap["plugin:window|is_resizable"]["result"]>("plugin:window|is_resizable", args),
    isDecorated: (args: HostCommandMap["plugin:window|is_decorated"]["args"]) => invoke<HostCommandMap["plugin:window|is_decorated"]["result"]>("plugin:window|is_decorated", args),
    isClosable: (args: HostCommandMap["plugin:window|is_closable"]["args"]) => invoke<HostCommandMap["plugin:window|is_closable"]["result"]>("plugin:window|is_closable", args),
    isMaximizable: (args: HostCommandMap["plugin:window|is_maximizable"]["args"]) => invoke<HostCommandMap["plugin:window|is_maximizable"]["result"]>("plugin:window|is_maximizable", args),
    isMinimizable: (args: HostCommandMap["plugin:window|is_minimizable"]["args"]) => invoke<HostCommandMap["plugin:window|is_minimizable"]["result"]>("plugin:window|is_minimizable", args),
    isEnabled: (args: HostCommandMap["plugin:window|is_enabled"]["args"]) => invoke<HostCommandMap["plugin:window|is_enabled"]["result"]>("plugin:window|is_enabled", args),
    isAlwaysOnTop: (args: HostCommandMap["plugin:window|is_always_on_top"]["args"]) => invoke<HostCommandMap["plugin:window|is_always_on_top"]["result"]>("plugin:window|is_always_on_top", args),
    innerSize: (args: HostCommandMap["plugin:window|inner_size"]["args"]) => invoke<HostCommandMap["plugin:window|inner_size"]["result"]>("plugin:window|inner_size", args),
    outerSize: (args: HostCommandMap["plugin:window|outer_size"]["args"]) => invoke<HostCommandMap["plugin:window|outer_size"]["result"]>("plugin:window|outer_size", args),
    innerPosition: (args: HostCommandMap["plugin:window|inner_position"]["args"]) => invoke<HostCommandMap["plugin:window|inner_position"]["result"]>("plugin:window|inner_position", args),
    outerPosition: (args: HostCommandMap["plugin:window|outer_position"]["args"]) => invoke<HostCommandMap["plugin:window|outer_position"]["result"]>("plugin:window|outer_position", args),
    scaleFactor: (args: HostCommandMap["plugin:window|scale_factor"]["args"]) => invoke<HostCommandMap["plugin:window|scale_factor"]["result"]>("plugin:window|scale_factor", args),
    setSize: (args: HostCommandMap["plugin:window|set_size"]["args"]) => invoke<HostCommandMap["plugin:window|set_size"]["result"]>("plugin:window|set_size", args),
    setPosition: (args: HostCommandMap["plugin:window|set_position"]["args"]) => invoke<HostCommandMap["plugin:window|set_position"]["result"]>("plugin:window|set_position", args),
    currentMonitor: (args: HostCommandMap["plugin:window|current_monitor"]["args"]) => invoke<HostCommandMap["plugin:window|current_monitor"]["result"]>("plugin:window|current_monitor", args),
    primaryMonitor: (args: HostCommandMap["plugin:window|primary_monitor"]["args"]) => invoke<HostCommandMap["plugin:window|primary_monitor"]["result"]>("plugin:window|primary_monitor", args),
    availableMonitors: (args: HostCommandMap["plugin:window|available_monitors"]["args"]) => invoke<HostCommandMap["plugin:window|available_monitors"]["result"]>("plugin:window|available_monitors", args),
    cursorPosition: (args: HostCommandMap["plugin:window|cursor_position"]["args"]) => invoke<HostCommandMap["plugin:window|cursor_position"]["result"]>("plugin:window|cursor_position", args),
    theme: (args: HostCommandMap["plugin:window|theme"]["args"]) => invoke<HostCommandMap["plugin:window|theme"]["result"]>("plugin:window|theme", args),
    monitorFromPoint: (args: HostCommandMap["plugin:window|monitor_from_point"]["args"]) => invoke<HostCommandMap["plugin:window|monitor_from_point"]["result"]>("plugin:window|monitor_from_point", args),
    getAllWindows: () => invoke<HostCommandMap["plugin:window|get_all_windows"]["result"]>("plugin:window|get_all_windows"),
    activityName: () => invoke<HostCommandMap["plugin:window|activity_name"]["result"]>("plugin:window|activity_name"),
    sceneIdentifier: () => invoke<HostCommandMap["plugin:window|scene_identifier"]["result"]>("plugin:window|scene_identifier"),
    setBadgeCount: (args: HostCommandMap["plugin:window|set_badge_count"]["args"]) => invoke<HostCommandMap["plugin:window|set_badge_count"]["result"]>("plugin:window|set_badge_count", args),
  },
  webview: {
    getAllWebviews: () => invoke<HostCommandMap["plugin:webview|get_all_webviews"]["result"]>("plugin:webview|get_all_webviews"),
    webviewSize: (args: HostCommandMap["plugin:webview|webview_size"]["args"]) => invoke<HostCommandMap["plugin:webview|webview_size"]["result"]>("plugin:webview|webview_size", args),
    webviewPosition: (args: HostCommandMap["plugin:webview|webview_position"]["args"]) => invoke<HostCommandMap["plugin:webview|webview_position"]["result"]>("plugin:webview|webview_position", args),
    webviewShow: (args: HostCommandMap["plugin:webview|webview_show"]["args"]) => invoke<HostCommandMap["plugin:webview|webview_show"]["result"]>("plugin:webview|webview_show", args),
    webviewHide: (args: HostCommandMap["plugin:webview|webview_hide"]["args"]) => invoke<HostCommandMap["plugin:webview|webview_hide"]["result"]>("plugin:webview|webview_hide", args),
    internalToggleDevtools: (args: HostCommandMap["plugin:webview|internal_toggle_devtools"]["args"]) => invoke<HostCommandMap["plugin:webview|internal_toggle_devtools"]["result"]>("plugin:webview|internal_toggle_devtools", args),
  },
  app: {
    name: () => invoke<HostCommandMap["plugin:app|name"]["result"]>("plugin:app|name"),
    version: () => invoke<HostCommandMap["plugin:app|version"]["result"]>("plugin:app|version"),
    identifier: () => invoke<HostCommandMap["plugin:app|identifier"]["result"]>("plugin:app|identifier"),
    quenorVersion: () => invoke<HostCommandMap["plugin:app|quenor_version"]["result"]>("plugin:app|quenor_version"),
    bundleType: () => invoke<HostCommandMap["plugin:app|bundle_type"]["result"]>("plugin:app|bundle_type"),
    supportsMultipleWindows: () => invoke<HostCommandMap["plugin:app|supports_multiple_windows"]["result"]>("plugin:app|supports_multiple_windows"),
    registerListener: () => invoke<HostCommandMap["plugin:app|register_listener"]["result"]>("plugin:app|register_listener"),
    removeListener: () => invoke<HostCommandMap["plugin:app|remove_listener"]["result"]>("plugin:app|remove_listener"),
  },
  menu: {
    append: () => invoke<HostCommandMap["plugin:menu|append"]["result"]>("plugin:menu|append"),
    createDefault: () => invoke<HostCommandMap["plugin:menu|create_default"]["result"]>("plugin:menu|create_default"),
    get: () => invoke<HostCommandMap["plugin:menu|get"]["result"]>("plugin:menu|get"),
    insert: () => invoke<HostCommandMap["plugin:menu|insert"]["result"]>("plugin:menu|insert"),
    isChecked: () => invoke<HostCommandMap["plugin:menu|is_checked"]["result"]>("plugin:menu|is_checked"),
    isEnabled: () => invoke<HostCommandMap["plugin:menu|is_enabled"]["result"]>("plugin:menu|is_enabled"),
    items: () => invoke<HostCommandMap["plugin:menu|items"]["result"]>("plugin:menu|items"),
    new: () => invoke<HostCommandMap["plugin:menu|new"]["result"]>("plugin:menu|new"),
    popup: () => invoke<HostCommandMap["plugin:menu|popup"]["result"]>("plugin:menu|popup"),
    prepend: () => invoke<HostCommandMap["plugin:menu|prepend"]["result"]>("plugin:menu|prepend"),
    remove: () => invoke<HostCommandMap["plugin:menu|remove"]["result"]>("plugin:menu|remove"),
    removeAt: () => invoke<HostCommandMap["plugin:menu|remove_at"]["result"]>("plugin:menu|remove_at"),
    setAccelerator: () => invoke<HostCommandMap["plugin:menu|set_accelerator"]["result"]>("plugin:menu|set_accelerator"),
    setAsAppMenu: () => invoke<HostCommandMap["plugin:menu|set_as_app_menu"]["result"]>("plugin:menu|set_as_app_menu"),
    setAsHelpMenuForNsapp: () => invoke<HostCommandMap["plugin:menu|set_as_help_menu_for_nsapp"]["result"]>("plugin:menu|set_as_help_menu_for_nsapp"),
    setAsWindowMenu: () => invoke<HostCommandMap["plugin:menu|set_as_window_menu"]["result"]>("plugin:menu|set_as_window_menu"),
    setAsWindowsMenuForNsapp: () => invoke<HostCommandMap["plugin:menu|set_as_windows_menu_for_nsapp"]["result"]>("plugin:menu|set_as_windows_menu_for_nsapp"),
    setChecked: () => invoke<HostCommandMap["plugin:menu|set_checked"]["result"]>("plugin:menu|set_checked"),
    setEnabled: () => invoke<HostCommandMap["plugin:menu|set_enabled"]["result"]>("plugin:menu|set_enabled"),
    setIcon: () => invoke<HostCommandMap["plugin:menu|set_icon"]["result"]>("plugin:menu|set_icon"),
    setText: () => invoke<HostCommandMap["plugin:menu|set_text"]["result"]>("plugin:menu|set_text"),
    text: () => invoke<HostCommandMap["plugin:menu|text"]["result"]>("plugin:menu|text"),
  },
  tray: {
    new: () => invoke<HostCommandMap["plugin:tray|new"]["result"]>("plugin:tray|new"),
    removeById: () => invoke<HostCommandMap["plugin:tray|remove_by_id"]["result"]>("plugin:tray|remove_by_id"),
    setIcon: () => invoke<HostCommandMap["plugin:tray|set_icon"]["result"]>("plugin:tray|set_icon"),
    setIconAsTemplate: () => invoke<HostCommandMap["plugin:tray|set_icon_as_template"]["result"]>("plugin:tray|set_icon_as_template"),
    setIconWithAsTemplate: () => invoke<HostCommandMap["plugin:tray|set_icon_with_as_template"]["result"]>("plugin:tray|set_icon_with_as_template"),
    setMenu: () => invoke<HostCommandMap["plugin:tray|set_menu"]["result"]>("plugin:tray|set_menu"),
    setShowMenuOnLeftClick: () => invoke<HostCommandMap["plugin:tray|set_show_menu_on_left_click"]["result"]>("plugin:tray|set_show_menu_on_left_click"),
    setTempDirPath: () => invoke<HostCommandMap["plugin:tray|set_temp_dir_path"]["result"]>("plugin:tray|set_temp_dir_path"),
    setTitle: () => invoke<HostCommandMap["plugin:tray|set_title"]["result"]>("plugin:tray|set_title"),
    setTooltip: () => invoke<HostCommandMap["plugin:tray|set_tooltip"]["result"]>("plugin:tray|set_tooltip"),
    setVisible: () => invoke<HostCommandMap["plugin:tray|set_visible"]["result"]>("plugin:tray|set_visible"),
    getById: (args: HostCommandMap["plugin:tray|get_by_id"]["args"]) => invoke<HostCommandMap["plugin:tray|get_by_id"]["result"]>("plugin:tray|get_by_id", args),
  },
  image: {
    fromBytes: () => invoke<HostCommandMap["plugin:image|from_bytes"]["result"]>("plugin:image|from_bytes"),
    fromPath: () => invoke<HostCommandMap["plugin:image|from_path"]["result"]>("plugin:image|from_path"),
    new: () => invoke<HostCommandMap["plugin:image|new"]["result"]>("plugin:image|new"),
    rgba: () => invoke<HostCommandMap["plugin:image|rgba"]["result"]>("plugin:image|rgba"),
    size: () => invoke<HostCommandMap["plugin:image|size"]["result"]>("plugin:image|size"),
  },
  resources: {
    close: (args: HostCommandMap["plugin:resources|close"]["args"]) => invoke<HostCommandMap["plugin:resources|close"]["result"]>("plugin:resources|close", args),
  },
};

/** Every event with its payload, the windows it reaches and who sends it. */
export interface HostEventMap {
  "close-requested": { payload: null; reach: "main"; sender: "host" };
  "pet-resync-request": { payload: null; reach: "all"; sender: "page" };
  "jux://command-output-{eventId}": { payload: { stream: "stdout" | "stderr"; line: string }; reach: "all"; sender: "host" };
  "mcp-msg-{id}": { payload: string; reach: "all"; sender: "host" };
  "mcp-err-{id}": { payload: string; reach: "all"; sender: "host" };
  "mcp-close-{id}": { payload: string; reach: "all"; sender: "host" };
  "tarnix://global-shortcut": { payload: { shortcut: string; state: "Pressed" | "Released" }; reach: "asking"; sender: "host" };
  "tarnix://drag-enter": { payload: { paths: string[]; position: { x: number; y: number } }; reach: "asking"; sender: "host" };
  "tarnix://drag-over": { payload: { position: { x: number; y: number } }; reach: "asking"; sender: "host" };
  "tarnix://drag-leave": { payload: null; reach: "asking"; sender: "host" };
  "tarnix://drag-drop": { payload: { paths: string[]; position: { x: number; y: number } }; reach: "asking"; sender: "host" };
}

export type HostEventName = keyof HostEventMap;
export type HostEventPayload<E extends HostEventName> = HostEventMap[E]["payload"];

/** Events, camelCase: events.closeRequested.listen(handler), events.mcpMsg(id).once(handler) */
export const events = {
  closeRequested: hostEvent<HostEventPayload<"close-requested">>("close-requested"),
  petResyncRequest: pageEvent<HostEventPayload<"pet-resync-request">>("pet-resync-request"),
  commandOutput: (eventId: string) => hostEvent<HostEventPayload<"jux://command-output-{eventId}">>(`jux://command-output-${eventId}`),
  mcpMsg: (id: string) => hostEvent<HostEventPayload<"mcp-msg-{id}">>(`mcp-msg-${id}`),
  mcpErr: (id: string) => hostEvent<HostEventPayload<"mcp-err-{id}">>(`mcp-err-${id}`),
  mcpClose: (id: string) => hostEvent<HostEventPayload<"mcp-close-{id}">>(`mcp-close-${id}`),
  globalShortcut: hostEvent<HostEventPayload<"tarnix://global-shortcut">>("tarnix://global-shortcut"),
  dragEnter: hostEvent<HostEventPayload<"tarnix://drag-enter">>("tarnix://drag-enter"),
  dragOver: hostEvent<HostEventPayload<"tarnix://drag-over">>("tarnix://drag-over"),
  dragLeave: hostEvent<HostEventPayload<"tarnix://drag-leave">>("tarnix://drag-leave"),
  dragDrop: hostEvent<HostEventPayload<"tarnix://drag-drop">>("tarnix://drag-drop"),
};
