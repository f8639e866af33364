// The names of the configured MCP servers, as their store saved them; the
// project settings offer them as defaults for new tasks.

import { MCP_STORE_KEY } from "../settings/migrations";
import { isRecord, readStoredRecord } from "../storage/storedRecords";

/** The saved MCP servers' names, sorted; none when there is no usable record. */
export function configuredMcpServerNames(): string[] {
  const quiet = () => {};
  const record = readStoredRecord(MCP_STORE_KEY, { unreadable: quiet, notJson: quiet, noState: quiet });
  if (!record || !isRecord(record.state) || !isRecord(record.state.servers)) return [];
  return Object.keys(record.state.servers).sort();
}
