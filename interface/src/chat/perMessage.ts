/**
 * What a list of messages yields message by message, kept so that the next
 * list can start from it: `ends[i]` is the length of `out` after message i.
 */
export interface PerMessage<T, M extends object = object> {
  messages: readonly M[];
  out: T[];
  ends: number[];
}

/**
 * `of` applied to each message in order (with its index), each adding what it
 * yields to one list. A list that begins with the same messages as `previous`
 * reuses what they yielded and reads only the messages after them: a turn's
 * messages change at their end while it runs, and a long run has many.
 */
export function perMessage<T, M extends object>(
  previous: PerMessage<T, M> | null,
  messages: readonly M[],
  of: (message: M, into: T[], index: number) => void,
): PerMessage<T, M> {
  let shared = 0;
  if (previous) {
    const limit = Math.min(previous.messages.length, messages.length);
    while (shared < limit && previous.messages[shared] === messages[shared]) shared++;
  }
  const out = previous && shared > 0 ? previous.out.slice(0, previous.ends[shared - 1]) : [];
  const ends = previous && shared > 0 ? previous.ends.slice(0, shared) : [];
  for (let i = shared; i < messages.length; i++) {
    of(messages[i]!, out, i);
    ends.push(out.length);
  }
  return { messages, out, ends };
}
