/**
 * Work the first screen does not need waits until the page is ready (the
 * frame painted and the host answered once), so it does not compete with
 * the first paint. Queued work runs in the order it was queued.
 */

type Start = () => () => void;

interface Entry {
  start: Start;
  stop: (() => void) | null;
  cancelled: boolean;
}

let ready = false;
let queue: Entry[] = [];

function run(entry: Entry): void {
  if (!entry.cancelled) entry.stop = entry.start();
}

/**
 * Runs `start` once the page is ready (at once when it already is); answers
 * the clean-up: before the start it drops the work, after it the work's own
 * clean-up runs.
 */
export function startWhenReady(start: Start): () => void {
  const entry: Entry = { start, stop: null, cancelled: false };
  if (ready) run(entry);
  else queue.push(entry);
  return () => {
    entry.cancelled = true;
    const stop = entry.stop;
    entry.stop = null;
    stop?.();
  };
}

/** The page is ready: the queued work starts, in its order. */
export function markStartupReady(): void {
  if (ready) return;
  ready = true;
  const waiting = queue;
  queue = [];
  for (const entry of waiting) run(entry);
}
