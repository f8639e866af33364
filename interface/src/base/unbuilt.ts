/**
 * The parts of Tarnix this build does not include yet. It is the one place
 * that says so: a service owned by one of these may be absent (a call to it
 * is skipped and said once in the console), a host command owed by one of
 * them may be missing from the host, and a built-in tool owed by one of them
 * may be unregistered. Every other service must be wired at start-up, every
 * other command must exist in the host and every other built-in tool must be
 * registered; all three are checked.
 * An entry leaves this list when its part lands.
 */

export const UNBUILT_SUBSYSTEMS = {
  im: "IM channels",
  automation: "the scheduler, triggers and file watches",
  notices: "notices and the inbox",
  computerUse: "computer use and its companion windows",
  pet: "the desktop pet window",
} as const;

export type UnbuiltSubsystem = keyof typeof UNBUILT_SUBSYSTEMS;

export function isUnbuilt(name: string): name is UnbuiltSubsystem {
  return Object.prototype.hasOwnProperty.call(UNBUILT_SUBSYSTEMS, name);
}
