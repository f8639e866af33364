/** The host process itself: ending it with an exit code, or starting it again. */

import { plugins } from "./generated/hostCommands";

/** Ends the host with the exit code (0 unless given). */
export async function exitProcess(code = 0): Promise<void> {
  await plugins.process.exit({ code });
}

/** Ends the host and starts it again. */
export async function relaunch(): Promise<void> {
  await plugins.process.restart();
}
