/**
 * The host's shell commands, stoppable from the interface. A run given an
 * abort signal is sent under a random cancel id; when the signal aborts
 * (or already has), the host is asked once to end that run, which kills
 * everything the command started. The run then answers like a time-out:
 * its output so far with code -1.
 *
 * A background start returns within seconds and keeps running by design, so
 * it is never cancelled here.
 */

import { createLogger } from "./logger";
import { commands, type HostCommandMap } from "./generated/hostCommands";

const log = createLogger("shellCommand");

/** The answer of every command run. */
export interface CommandOutput {
  stdout: string;
  stderr: string;
  /** The exit status; -1 after a signal, a time-out or a cancel. */
  code: number;
}

/** How a command runs; what is left out takes the host's default. */
interface RunSettings {
  cwd?: string;
  /** Seconds; the host caps it at 300. */
  timeout?: number;
  sandboxEnabled?: boolean;
  extraWritablePaths?: string[];
  networkIsolation?: boolean;
}

/** A command line for the user's shell. */
export interface ShellCommandArgs extends RunSettings {
  command: string;
  background?: boolean;
}

/** A program with its argument list, no shell in between. */
export interface ArgvCommandArgs extends RunSettings {
  program: string;
  args: string[];
}

/** A command line whose output lines also arrive as events named "jux://command-output-{eventId}". */
export interface StreamingCommandArgs extends RunSettings {
  command: string;
  eventId: string;
}

export interface CommandRunOptions {
  /** Aborting it ends the command on the host. */
  signal?: AbortSignal;
}

export function runShellCommand(args: ShellCommandArgs, options: CommandRunOptions = {}): Promise<CommandOutput> {
  const signal = args.background === true ? undefined : options.signal;
  return run("run_shell_command", commands.runShellCommand, { ...args }, signal);
}

export function runArgvCommand(args: ArgvCommandArgs, options: CommandRunOptions = {}): Promise<CommandOutput> {
  return run("run_argv_command", commands.runArgvCommand, { ...args }, options.signal);
}

export function runShellCommandStreaming(
  args: StreamingCommandArgs,
  options: CommandRunOptions = {},
): Promise<CommandOutput> {
  return run("run_shell_command_streaming", commands.runShellCommandStreaming, { ...args }, options.signal);
}

function newCancelId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

type RunCommand = "run_shell_command" | "run_argv_command" | "run_shell_command_streaming";

/** `cmd` names the run in the log; `send` is its command. */
async function run<K extends RunCommand>(
  cmd: K,
  send: (args: HostCommandMap[K]["args"]) => Promise<CommandOutput>,
  args: HostCommandMap[K]["args"],
  signal: AbortSignal | undefined,
): Promise<CommandOutput> {
  if (!signal) return send(args);
  const cancelId = newCancelId();
  let cancelled = false;
  const cancel = () => {
    if (cancelled) return;
    cancelled = true;
    commands.cancelShellCommand({ cancelId }).catch((reason: unknown) => {
      log.warn(`could not stop the ${cmd} run ${cancelId}: ${String(reason)}`);
    });
  };
  // The host keeps cancelled ids for a while, so a cancel that overtakes
  // its run still stops it.
  const running = send({ ...args, cancelId });
  if (signal.aborted) cancel();
  else signal.addEventListener("abort", cancel);
  try {
    return await running;
  } finally {
    signal.removeEventListener("abort", cancel);
  }
}
