// The interface's only door to the host. No other module touches the transport.
export { invoke, listen, emit, emitTo } from "./bridge";
export type { TarnixEvent, EventHandler, UnlistenFn } from "./bridge";
export { readOsPlatform, initPlatform, getPlatform, isMac, isWindows } from "./platform";
export type { Transport, WindowLabel, TarnixInternals } from "./internals";
