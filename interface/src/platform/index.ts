// The interface's only door to the host. No other module touches the transport.
export { commands, plugins, events } from "./generated/hostCommands";
export type {
  HostCommandMap,
  HostCommandName,
  HostEventMap,
  HostEventName,
  HostEventPayload,
} from "./generated/hostCommands";
export type { TarnixEvent, EventHandler, UnlistenFn } from "./bridge";
export type { EventClient, PageEventClient } from "./eventClient";
export { readOsPlatform, initPlatform, getPlatform, isMac, isWindows, getShellLabel, hasNativeWindow } from "./platform";
export type { Transport, WindowLabel, TarnixInternals } from "./internals";
export { getNativeFetch, nativeFetch, nativeFetchNamespace } from "./nativeFetch";
export type { FetchFunction } from "./nativeFetch";
export {
  exists,
  stat,
  lstat,
  realPath,
  readTextFile,
  readFile,
  writeTextFile,
  writeFile,
  readDir,
  mkdir,
  remove,
  rename,
  copyFile,
} from "./fs";
export type { FileInfo, DirEntry, WriteTextFileOptions, MkdirOptions, RemoveOptions } from "./fs";
export {
  appDataDir,
  homeDir,
  downloadDir,
  desktopDir,
  documentDir,
  tempDir,
  resolveResource,
  resolve,
} from "./folders";
export {
  normalizePath,
  basename,
  dirname,
  joinPath,
  lastPathSegment,
  isAbsolutePath,
  ensureParentDir,
} from "./paths";
export {
  FILE_MIME_TYPES,
  IMAGE_MIME_TYPES,
  fileExtension,
  fileMediaTypeOf,
  imageExtensionFor,
  imageMediaTypeOf,
  readImageAsObjectUrl,
} from "./image";
export { openUrl, openPath, revealItemInDir, openerApi } from "./opener";
export { atomicWriteText, atomicWriteWithBackup, restoreFromBackup, writeUserFile } from "./atomicWrite";
export type { BackupWriteResult } from "./atomicWrite";
export {
  appendMessageLines,
  moveConversationFolders,
  removeConversationFolders,
  removeCheckpointFile,
  removeIndexBackup,
  removeMessageLines,
  replaceMessageLine,
} from "./appDataFiles";
export { removeDiagnosticProbe } from "./probeFiles";
export { runShellCommand, runArgvCommand, runShellCommandStreaming } from "./shellCommand";
export type {
  CommandOutput,
  ShellCommandArgs,
  ArgvCommandArgs,
  StreamingCommandArgs,
  CommandRunOptions,
} from "./shellCommand";
