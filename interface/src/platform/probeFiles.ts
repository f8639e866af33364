/**
 * The removal of a folder check's probe file ("tarnix-diag-{ms}.tmp"). The
 * file plugin removes only in the product's dot folders; the host removes a
 * file of this name anywhere it was written, and nothing else. A missing file
 * is no error.
 */

import { commands } from "./generated/hostCommands";

export async function removeDiagnosticProbe(path: string): Promise<void> {
  await commands.removeDiagnosticProbe({ path });
}
