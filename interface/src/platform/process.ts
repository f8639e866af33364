/** The host process itself: ending it with an exit code, or starting it again. */

import { owed } from "./owedCommands";

/** Ends the host with the exit code (0 unless given). */
export async function exitProcess(code = 0): Promise<void> {
  await owed.processExit({ code });
}

/** Ends the host and starts it again. */
export async function relaunch(): Promise<void> {
  await owed.processRestart({});
}
