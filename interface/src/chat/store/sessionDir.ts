/**
 * Where a conversation's files live, under the application-data folder:
 *
 *   conversations/index.json
 *   conversations/<id>/messages.jsonl, checkpoint.json, results/, outputs/
 *   backups/index.YYYY-MM-DD.json
 *   sessions/<id>/
 *
 * Every name that comes from outside this module becomes a path segment only
 * through `safeFileName`, so no id, however it is spelt, can reach a folder
 * other than its own. This module also holds the per-file write order that
 * the conversation files, the checkpoints and the result files share.
 */

import { appDataDir, joinPath, mkdir } from "../../platform";

// ------------------------------------------------------------ safe names

const PASS_THROUGH = /^[A-Za-z0-9-][A-Za-z0-9_-]{0,127}$/;

/**
 * The file-name form of an id. An id of 1 to 128 characters from
 * [A-Za-z0-9_-] that does not start with "_" stays as it is (every id this
 * program makes is of that form); any other id becomes "_" followed by the
 * first 32 hex digits of its SHA-256, which no pass-through id can equal.
 */
export function safeFileName(id: string): string {
  return PASS_THROUGH.test(id) ? id : `_${sha256Hex(id).slice(0, 32)}`;
}

const K = new Uint32Array([
  0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98,
  0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
  0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8,
  0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
  0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819,
  0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
  0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
  0xc67178f2,
]);

/** SHA-256 of the text's UTF-8 bytes, as 64 lower-case hex digits. Synchronous, so paths can be formed at once. */
export function sha256Hex(text: string): string {
  const data = new TextEncoder().encode(text);
  const bitLength = data.length * 8;
  const padded = new Uint8Array((((data.length + 8) >> 6) + 1) << 6);
  padded.set(data);
  padded[data.length] = 0x80;
  const view = new DataView(padded.buffer);
  view.setUint32(padded.length - 8, Math.floor(bitLength / 0x100000000));
  view.setUint32(padded.length - 4, bitLength >>> 0);

  const h = new Uint32Array([
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
  ]);
  const w = new Uint32Array(64);
  const rotr = (x: number, n: number) => (x >>> n) | (x << (32 - n));
  for (let offset = 0; offset < padded.length; offset += 64) {
    for (let i = 0; i < 16; i++) w[i] = view.getUint32(offset + i * 4);
    for (let i = 16; i < 64; i++) {
      const a = w[i - 15]!;
      const b = w[i - 2]!;
      const s0 = rotr(a, 7) ^ rotr(a, 18) ^ (a >>> 3);
      const s1 = rotr(b, 17) ^ rotr(b, 19) ^ (b >>> 10);
      w[i] = (w[i - 16]! + s0 + w[i - 7]! + s1) >>> 0;
    }
    let [a, b, c, d, e, f, g, hh] = [h[0]!, h[1]!, h[2]!, h[3]!, h[4]!, h[5]!, h[6]!, h[7]!];
    for (let i = 0; i < 64; i++) {
      const s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const ch = (e & f) ^ (~e & g);
      const t1 = (hh + s1 + ch + K[i]! + w[i]!) >>> 0;
      const s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const maj = (a & b) ^ (a & c) ^ (b & c);
      const t2 = (s0 + maj) >>> 0;
      hh = g;
      g = f;
      f = e;
      e = (d + t1) >>> 0;
      d = c;
      c = b;
      b = a;
      a = (t1 + t2) >>> 0;
    }
    h[0] = (h[0]! + a) >>> 0;
    h[1] = (h[1]! + b) >>> 0;
    h[2] = (h[2]! + c) >>> 0;
    h[3] = (h[3]! + d) >>> 0;
    h[4] = (h[4]! + e) >>> 0;
    h[5] = (h[5]! + f) >>> 0;
    h[6] = (h[6]! + g) >>> 0;
    h[7] = (h[7]! + hh) >>> 0;
  }
  return Array.from(h, (word) => word.toString(16).padStart(8, "0")).join("");
}

// --------------------------------------------------------------- folders

let appData: Promise<string> | null = null;

/** The application-data folder, looked up once (a failed look-up is tried again next time). */
export function applicationDataFolder(): Promise<string> {
  appData ??= appDataDir().catch((error: unknown) => {
    appData = null;
    throw error;
  });
  return appData;
}

export async function conversationsFolder(): Promise<string> {
  return joinPath(await applicationDataFolder(), "conversations");
}

export async function backupsFolder(): Promise<string> {
  return joinPath(await applicationDataFolder(), "backups");
}

/** conversations/<id> */
export async function conversationFolder(conversationId: string): Promise<string> {
  return joinPath(await conversationsFolder(), safeFileName(conversationId));
}

/** sessions/<id> */
export async function sessionFolder(conversationId: string): Promise<string> {
  return joinPath(await applicationDataFolder(), "sessions", safeFileName(conversationId));
}

/** The conversation's outputs folder, created when missing. */
export async function getSessionOutputDir(conversationId: string): Promise<string> {
  const folder = joinPath(await conversationFolder(conversationId), "outputs");
  await mkdir(folder, { recursive: true });
  return folder;
}

// ------------------------------------------------------ per-file order

const chains = new Map<string, Promise<void>>();
/** Per key, how many operations have been queued under it in this run. */
const queuedCounts = new Map<string, number>();

/**
 * Runs `operation` after every operation started earlier under the same key
 * has finished, successfully or not. Keys name one file each ("messages:" and
 * a conversation id, "index", ...); different keys proceed independently.
 */
export function inFileOrder<T>(key: string, operation: () => Promise<T>): Promise<T> {
  queuedCounts.set(key, (queuedCounts.get(key) ?? 0) + 1);
  const previous = chains.get(key) ?? Promise.resolve();
  const run = previous.then(operation);
  const tail = run.then(
    () => undefined,
    () => undefined,
  );
  chains.set(key, tail);
  void tail.then(() => {
    if (chains.get(key) === tail) chains.delete(key);
  });
  return run;
}

/**
 * How many operations have been queued under the key so far: while it is
 * unchanged, the operation queued last under the key is still the last one.
 */
export function queuedInFileOrder(key: string): number {
  return queuedCounts.get(key) ?? 0;
}

/** Resolves once every file operation started so far, and any it queued behind it, has settled. */
export async function whenFileOperationsSettled(): Promise<void> {
  while (chains.size > 0) await Promise.all([...chains.values()]);
}
