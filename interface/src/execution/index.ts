// The execution trace: the per-run store, the event router, snapshots for
// messages, the stream log and the parsing of search results and sources.

export * from "./types";
export { useExecutionStore, type ExecutionState, type ExecutionStore } from "./executionStore";
export {
  ExecutionEventRouter,
  type ChildStepInput,
  type ExecutionEventRouterOptions,
  type ExecutionRouterEvent,
  type ToolUseStepInput,
} from "./eventRouter";
export { snapshotExecutionSteps, toDisplaySteps, toStepSnapshots } from "./snapshots";
export { getStreamLog, recordStreamEvent, type StreamLogContext, type StreamLogEvent } from "./streamLog";
export { parseSearchResults, parseSourcesSection, searchResultsMarker, stripSourcesSection } from "./searchResults";
